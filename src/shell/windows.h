// The shell's two kinds of window: the main window, labelled "main", built once by the setup step
// and only hidden when the user closes it; and the document windows, one per document, labelled
// "doc-{page}-{id}", which the front end opens with open_doc_window.
//
// This module owns no state: windows are found by label in the App's registry each time. A document
// window gets the saved size, position and maximized state of its label from `WindowStates`
// (shell/window_state.h) when it is built; every window gets the icon of `DefaultWindowIcon`.
//
// Threads: `show_main_window` may be called from any thread (from elsewhere it posts itself to the
// main thread and the caller learns nothing of the outcome). Everything else runs on the main
// thread: the event handler, the two commands (synchronous rows of the command table) and the
// options helpers.
// Errors: `show_main_window` and the event handler swallow every failure. window_focused fails with
// "main window missing" or the focus question's text; open_doc_window with "doc window: unknown
// page", "doc window: bad file id", or the window layer's text for a focus or build failure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "commands/product_router.h"
#include "config/window_definition.h"
#include "runtime/app.h"
#include "runtime/command_call.h"
#include "runtime/platform_window.h"

namespace tavro::shell {

inline constexpr std::string_view kMainWindowLabel = "main";

inline constexpr std::string_view kUnknownDocPageText = "doc window: unknown page";
inline constexpr std::string_view kBadDocIdText = "doc window: bad file id";
inline constexpr std::string_view kMainWindowMissingText = "main window missing";

// A document id: 1 to 128 bytes of A-Z, a-z, 0-9, "-" and "_" (no ".", so it needs no escaping in a
// label or a path).
inline constexpr std::size_t kMaxDocIdBytes = 128;

inline constexpr platform::LogicalSize kDocWindowSize{1100, 800};
inline constexpr platform::LogicalSize kDocWindowMinSize{640, 480};

// The application's default window icon: the start-up context's, registered by the assembly
// (app/run.h) before the first window. Every window the shell builds carries a copy; an App
// without it (as tests build one) makes windows without an icon. Read-only once registered.
struct DefaultWindowIcon {
    RgbaImage image;
};

// Gives a window about to be built the App's default window icon, when the App has one. Any thread.
void give_default_icon(const App& app, platform::WindowOptions& options);

// Brings the main window to the user: unminimize, show, focus, in that order; a failing step never
// stops the next. Nothing happens without a main window. Any thread.
void show_main_window(App& app);

// An activation token as a launch hands it over is used only when it is 1 to 512 bytes of
// printable ASCII without spaces (what desktops issue); anything else is ignored.
inline constexpr std::size_t kMaxActivationTokenBytes = 512;
[[nodiscard]] bool is_usable_activation_token(std::string_view token);

// The same, for a launch that asked for the window: the main window is given the launch's
// activation token first, so the desktop's focus-stealing prevention lets it come forward. An
// empty or unusable token brings it forward as above. Any thread.
void show_main_window(App& app, std::string_view activation_token);

// The main window's event handler: a close request is prevented and the window hidden (the process
// keeps running in the tray); gaining the focus ends a pending attention request. Everything else,
// and every failure, is ignored. Main thread.
void on_main_window_event(App& app, platform::Window& window, platform::WindowEvent& event);

// Attaches `on_main_window_event` to `window`, holding weak handles only (the platform keeps the
// handler). Main thread.
void attach_main_window_events(const AppHandle& app,
                               const std::shared_ptr<platform::Window>& window);

// The script that publishes the operating system's name to every page before its own scripts run:
// one statement assigning the name, as a JSON string, to `window.__TAVRO__.os`.
[[nodiscard]] std::string os_name_script(std::string_view os_name);

// An application path ("channel/", "w/docs/?id=x") as a URL of the application's own origin
// ("app://localhost/channel/"); a text that is already an absolute URL is kept as the parser writes
// it.
[[nodiscard]] Result<std::string> app_url(std::string_view path_or_url);

// The window a definition of the configuration describes (label, title, sizes, placement, page,
// background, webview settings). Built hidden: the caller restores the saved state before showing
// it. Fails only when the page's URL does not parse.
[[nodiscard]] Result<platform::WindowOptions> window_options_from_definition(
    const config::WindowDefinition& definition);

// open_doc_window's two checks, page first: exactly "docs", "sheets" or "books", then the id rule.
[[nodiscard]] Status check_doc_window_request(std::string_view page, std::string_view id);

// "doc-{page}-{id}" and the app path "w/{page}/?id={id}". Only for a request that passed the check.
[[nodiscard]] std::string doc_window_label(std::string_view page, std::string_view id);
[[nodiscard]] std::string doc_window_path(std::string_view page, std::string_view id);
// "Tavro Sheets" for "sheets", "Tavro Docs" for "docs", "Tavro Books" for anything else.
[[nodiscard]] std::string_view doc_window_title(std::string_view page);

// Command window_focused: whether the main window has the keyboard focus.
[[nodiscard]] CommandReply window_focused(AppHandle app);

// Command open_doc_window: brings the document's window forward, or builds it, in this order:
// 1. check_doc_window_request; its message answers;
// 2. the label (doc_window_label), the document's identity among the windows;
// 3. an open window of that label is unminimized, shown and focused: only a focus failure answers;
// 4. otherwise a new window, given the state `WindowStates` saved for its label, then shown and
//    focused (failures ignored): null, or the error of building it.
[[nodiscard]] CommandReply open_doc_window(AppHandle app, std::string page, std::string id);

// Binds window_focused and open_doc_window in the product router.
void register_window_commands(commands::ProductRouter& router);

}  // namespace tavro::shell
