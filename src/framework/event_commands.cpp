// The event module. Events reach pages through the page contract alone (docs/ipc.md): the shell
// delivers every event to every page, whose window.__TAVRO__.listen handlers pick theirs. So the
// framework's listen and unlisten are not served (a listener id that delivers nothing would be a
// success that never comes true); emit and emit_to let one page send an event to every page or to
// one window's, through the same delivery as the shell's own events.
//
// The names the shell itself emits are reserved: a page cannot make another page believe the shell
// said something (a deep link, a sign-in return, a menu choice).
#include <nlohmann/json.hpp>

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

// The payload as JSON text; absent is null.
std::string payload_text(const CommandCall& call) {
    const CommandJson* payload = find_arg(call, "payload");
    return payload != nullptr ? json::to_json_text(*payload) : std::string("null");
}

}  // namespace

void add_event_commands(FrameworkCommands& commands) {
    commands.add("plugin:event|emit", [](CommandCall& call) {
        auto event = emitted_event(call);
        if (!event) return CommandReply::message(event.error());
        call.caller.app->emit_serialized(*event, payload_text(call));
        return CommandReply::null();
    });
    commands.add("plugin:event|emit_to", [](CommandCall& call) {
        auto target = CommandArgs(call).text("target");
        if (!target) return CommandReply::message(target.error());
        auto event = emitted_event(call);
        if (!event) return CommandReply::message(event.error());
        // A window that is not there (any more) gets nothing, as an event nobody listens to; the
        // empty label names no window.
        call.caller.app->emit_serialized_to(*target, *event, payload_text(call));
        return CommandReply::null();
    });
}

}  // namespace tavro::framework
