#include "shell/toast/toast.h"

#include <utility>

#include "base/text.h"
#include "shell/windows.h"

namespace tavro::shell {

namespace {

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

Status check_toast_target(std::string_view target) {
    if (target.empty()) return {};
    // 1. The length, in bytes.
    if (target.size() > kMaxToastTargetBytes) {
        return fail("target longer than " + std::to_string(kMaxToastTargetBytes) + " bytes");
    }
    // 2. An absolute route of the app, never a scheme-relative or backslash path.
    if (target[0] != '/' || (target.size() > 1 && (target[1] == '/' || target[1] == '\\'))) {
        return fail(std::string(kTargetNotAbsoluteText));
    }
    // 3. No control character (C0, DEL, C1); a byte that is not UTF-8 counts as one.
    std::size_t pos = 0;
    while (pos < target.size()) {
        auto c = text::next_code_point(target, pos);
        if (!c || is_control(*c)) return fail(std::string(kTargetControlText));
    }
    return {};
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t limit) {
    // Only the first limit + 1 characters decide, and they lie within 4 bytes each (a byte read as
    // U+FFFD is one): a longer text is cut to that first, so a title of megabytes, which this reads
    // on the main thread, costs what one of a few hundred characters costs.
    const std::size_t window = limit < text.size() / 4 ? (limit + 1) * 4 : text.size();
    const std::string_view head = text.substr(0, window);
    const std::string whole =
        text::is_valid_utf8(head) ? std::string(head) : text::utf8_lossy(head);
    if (text::code_point_count(whole) <= limit) return whole;
    if (limit == 0) return {};
    std::string out(text::first_code_points(whole, limit - 1));
    text::append_utf8(out, U'\u2026');
    return out;
}

void on_toast_activated(App& app, const std::string& target, std::string_view activation_token) {
    // 1. The activation's own arguments mean nothing here; its token lets the window come forward.
    // 2. The window first, so the front end is on screen when it acts on the event.
    show_main_window(app, activation_token);
    // 3. Then the target.
    app.emit(kToastClickEvent, nlohmann::ordered_json(target));
}

DeferredReply show_toast(AppHandle app, std::string title, std::string body, bool sound,
                         std::string target) {
    // 1. The target; a refused one shows nothing.
    if (auto checked = check_toast_target(target); !checked) {
        return DeferredReply::now(CommandReply::message(checked.error()));
    }
    // 2-3. The toast: shortened texts, the sound, and the click.
    platform::Toast toast;
    if (auto settings = app->try_state<ToastSettings>()) toast.app_id = settings->app_id;
    toast.title = truncate_with_ellipsis(title, kMaxToastTitleChars);
    toast.body = truncate_with_ellipsis(body, kMaxToastBodyChars);
    toast.sound = sound ? platform::ToastSound::Default : platform::ToastSound::Silent;
    // The platform keeps the callback inside the App's platform: a weak handle only.
    toast.on_activated = [weak = WeakAppHandle(app),
                          target = std::move(target)](std::string_view activation_token) {
        if (auto strong = weak.lock()) on_toast_activated(*strong, target, activation_token);
    };
    // 4-5. Shown, or the notifier's reason, once the service has answered.
    return {[app = std::move(app), toast = std::move(toast)](ReplySink reply) mutable {
        app->platform().notifier().show(
            std::move(toast),
            [reply = std::move(reply)](Status shown) mutable { reply(CommandReply::from(shown)); });
    }};
}

void register_toast_commands(commands::ProductRouter& router) {
    router.add<"show_toast">(&show_toast);
}

}  // namespace tavro::shell
