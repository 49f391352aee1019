/*
 * Gives each page call a responder that answers a drop with an error, and keeps the closed-window
 * rule for every backend's webview: each operation answers kWindowClosedText once the webview is
 * marked closed, and otherwise hands on to the backend's _impl.
 */
#include "runtime/platform_webview.h"

#include <utility>

#include "base/json_writer.h"
#include "runtime/command_texts.h"

namespace tavro::platform {

InvokeResponder invoke_responder(std::string_view command, InvokeResponder::Sink sink) {
    // The second argument is the answer for a responder dropped unanswered: the dropped-command
    // text as a JSON string literal, so the page's promise still settles.
    return InvokeResponder(
        std::move(sink),
        InvokeError{json::to_json_string_literal(command_texts::dropped(command))});
}

Result<std::string> Webview::url() const {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return url_impl();
}

Status Webview::navigate(std::string_view url) {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return navigate_impl(url);
}

Status Webview::reload() {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return reload_impl();
}

Status Webview::evaluate_script(std::string_view script) {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return evaluate_script_impl(script);
}

Status Webview::deliver_event(const PreparedEvent& event) {
    if (is_closed()) return fail(std::string(kWindowClosedText));
    return deliver_event_impl(event);
}

}  // namespace tavro::platform
