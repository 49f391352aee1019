// Desktop toasts: show_toast checks the target route, shortens over-long texts and hands the toast
// to the platform's notifier under the application's identifier (the desktop entry); a click on
// the toast brings the main window forward and then emits "tavro://toast-click" with the target,
// so the front end can open it. Title and body are plain text: markup in them is shown as written.
//
// Ownership: the shell keeps no list of toasts; each toast's click callback holds a weak handle of
// the App and a copy of its target, and lives as long as the platform keeps the toast.
// Threads: show_toast on the main thread (a synchronous command), which hands the toast to the
// notifier and is answered when the notification service has accepted or refused it, without the
// main thread waiting for the service; the click callback may run on any thread (it only uses
// show_main_window and event emission, which are safe there).
// Errors: "target longer than 2048 bytes", "target must be an absolute app route", "target contains
// control characters", or the notifier's own text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "commands/product_router.h"
#include "runtime/app.h"
#include "runtime/command_call.h"

namespace tavro::shell {

inline constexpr std::string_view kToastClickEvent = "tavro://toast-click";
inline constexpr std::size_t kMaxToastTargetBytes = 2048;
inline constexpr std::size_t kMaxToastTitleChars = 256;
inline constexpr std::size_t kMaxToastBodyChars = 1024;
inline constexpr std::string_view kTargetNotAbsoluteText = "target must be an absolute app route";
inline constexpr std::string_view kTargetControlText = "target contains control characters";

// The application identifier toasts are shown under; registered by the assembly from the
// configuration ("inc.qorv.tavro"). Without it toasts carry no desktop entry. Read-only.
struct ToastSettings {
    std::string app_id;
};

// The checks of a non-empty target, in this order, the first failure answering:
// 1. at most kMaxToastTargetBytes bytes ("target longer than 2048 bytes");
// 2. '/' first and neither '/' nor '\' second ("target must be an absolute app route");
// 3. no character below U+0020 or from U+007F to U+009F ("target contains control characters").
// Nothing else about the route is looked at. The empty target passes.
[[nodiscard]] Status check_toast_target(std::string_view target);

// `text` when it holds at most `limit` characters (Unicode scalar values), else its first
// `limit` - 1 characters and U+2026, `limit` characters in all. Ill-formed UTF-8 is read as U+FFFD.
[[nodiscard]] std::string truncate_with_ellipsis(std::string_view text, std::size_t limit);

// A click on a toast, in this order: 1. the activation's own arguments are not looked at, except
// the activation token the desktop handed over with the click; 2. show_main_window with that token
// (so focus-stealing prevention lets the window come), whatever its outcome; 3. "tavro://toast-click"
// with the target as a JSON string. Any thread.
void on_toast_activated(App& app, const std::string& target, std::string_view activation_token);

// Command show_toast, in this order:
// 1. check_toast_target; a refused target shows nothing;
// 2. the title cut to kMaxToastTitleChars and the body to kMaxToastBodyChars characters;
// 3. the toast: ToastSettings' application id, the title line, the body line when not empty,
//    the default sound or silence, the click (on_toast_activated with a copy of the target);
// 4. handed to the notifier; the answer waits for the notification service:
// 5. null once it accepted the toast, or the notifier's error text.
[[nodiscard]] DeferredReply show_toast(AppHandle app, std::string title, std::string body,
                                       bool sound, std::string target);

// Binds show_toast in the product router.
void register_toast_commands(commands::ProductRouter& router);

}  // namespace tavro::shell
