// The event module. Events reach pages through the page contract alone (docs/ipc.md): the shell
// delivers every event to every page, whose window.__TAVRO__.listen handlers pick theirs. So the
// framework's listen and unlisten are not served (a listener id that delivers nothing would be a
// success that never comes true); emit and emit_to let one page send an event to every page or to
// one window's, through the same delivery as the shell's own events.
//
// The names the shell itself emits are reserved: a page cannot make another page believe the shell
// said something (a deep link, a sign-in return, a menu choice).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/json_writer.h"
#include "framework/call_args.h"
#include "framework/framework_commands.h"
#include "runtime/command_args.h"

namespace tavro::framework {
namespace {

constexpr std::size_t kMaxEventNameBytes = 128;

bool is_event_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_' || c == '.';
}

bool is_reserved(std::string_view event) {
    return event.starts_with("tavro://") || event.starts_with("deep-link://") ||
           event == "web-bundle-ready" || event == "shell-update-ready";
}

// The event argument, checked: a name of 1 to 128 bytes of ASCII letters, digits and "-/:_.".
Result<std::string> event_name(CommandCall& call) {
    std::string event = TAVRO_TRY(CommandArgs(call).text("event"));
    if (event.empty() || event.size() > kMaxEventNameBytes) {
        return fail(with_context(call.name, "an event name has 1 to 128 bytes"));
    }
    for (char c : event) {
        if (!is_event_name_byte(c)) {
            return fail(
                with_context(call.name,
                             "an event name holds only letters, digits and \"-\", \"/\", \":\", "
                             "\"_\", \".\""));
        }
    }
    return event;
}

Result<std::string> emitted_event(CommandCall& call) {
    std::string event = TAVRO_TRY(event_name(call));
    if (is_reserved(event)) {
        return fail(with_context(call.name, "`" + event + "` is an event of the shell's own"));
    }
    return event;
}

// Hands the call's payload (absent is null) to every page under `event`, or to the pages of the
// window `only_window`. A payload that came in a long text (a page may emit megabytes) is moved
// out of the call and written as text off the main thread, with the event itself; a short one is
// written here.
void emit_payload(CommandCall& call, std::optional<std::string> only_window,
                  const std::string& event) {
    App& app = *call.caller.app;
    if (call.text_size <= kReadInPlaceBytes) {
        const CommandJson* found = find_arg(call, "payload");
        std::string text = found != nullptr ? json::to_json_text(*found) : std::string("null");
        if (only_window) {
            app.emit_serialized_to(*only_window, event, std::move(text));
        } else {
            app.emit_serialized(event, std::move(text));
        }
        return;
    }
    // The call's own value, which nobody reads after this body.
    CommandJson payload = take_arg(call, "payload");
    app.emit_made(std::move(only_window), event,
                  [payload = std::move(payload)] { return json::to_json_text(payload); });
}

}  // namespace

void add_event_commands(FrameworkCommands& commands) {
    commands.add("plugin:event|emit", [](CommandCall& call) {
        auto event = emitted_event(call);
        if (!event) return CommandReply::message(event.error());
        emit_payload(call, std::nullopt, *event);
        return CommandReply::null();
    });
    commands.add("plugin:event|emit_to", [](CommandCall& call) {
        auto target = CommandArgs(call).text("target");
        if (!target) return CommandReply::message(target.error());
        auto event = emitted_event(call);
        if (!event) return CommandReply::message(event.error());
        // A window that is not there (any more) gets nothing, as an event nobody listens to; the
        // empty label names no window.
        emit_payload(call, std::move(*target), *event);
        return CommandReply::null();
    });
}

}  // namespace tavro::framework
