/*
 * Holds the argument helpers declared in call_args.h and the FrameworkCommands table. add
 * registers a handler under its name. dispatch looks up one call, runs the handler and turns its
 * reply, or any exception, into the answer. platform_framework_commands fills a table with every
 * module. install_framework_commands hands a shared, read-only table to the App's road for
 * "plugin:" names, and it must run before the first window.
 */
#include "framework/framework_commands.h"

#include <exception>
#include <utility>

#include "framework/call_args.h"
#include "framework/menu_events.h"
#include "runtime/command_router.h"
#include "runtime/command_texts.h"

namespace tavro::framework {

// A bytes payload, a non-object JSON payload and a key holding null all give nullptr, so callers
// see null as absent.
const CommandJson* find_arg(const CommandCall& call, std::string_view key) {
    const auto* object = std::get_if<CommandJson>(&call.payload);
    if (object == nullptr || !object->is_object()) return nullptr;
    auto found = object->find(key);
    if (found == object->end() || found->is_null()) return nullptr;
    return &*found;
}

// Unlike find_arg, a key that holds null is moved out as that null. Moving empties the entry left
// in the payload, so only the call's last reader of `key` may use this.
CommandJson take_arg(CommandCall& call, std::string_view key) {
    auto* object = std::get_if<CommandJson>(&call.payload);
    if (object == nullptr || !object->is_object()) return CommandJson();
    auto found = object->find(key);
    if (found == object->end()) return CommandJson();
    return std::move(*found);
}

CommandReply refuse(const CommandCall& call, std::string_view cause) {
    return CommandReply::message(with_context(call.name, cause));
}

// A second add under the same name replaces the earlier handler instead of keeping both.
void FrameworkCommands::add(std::string key, FrameworkHandler handler) {
    handlers_.insert_or_assign(std::move(key), std::move(handler));
}

bool FrameworkCommands::serves(std::string_view key) const {
    return handlers_.find(key) != handlers_.end();
}

// The map is ordered, so the names come out sorted without a sort step.
std::vector<std::string> FrameworkCommands::keys() const {
    std::vector<std::string> keys;
    keys.reserve(handlers_.size());
    for (const auto& [key, handler] : handlers_) keys.push_back(key);
    return keys;
}

void FrameworkCommands::dispatch(CommandCall&& call) const {
    // Without the application there is nothing to act on: the call answers as dropped.
    if (call.caller.app == nullptr) return;
    // A name the permission check let through but no module registered answers not supported,
    // without running any handler.
    auto found = handlers_.find(call.name);
    if (found == handlers_.end()) {
        std::move(call.answer).fail(command_texts::not_supported(call.name));
        return;
    }
    std::optional<CommandReply> reply;
    // catch (...) turns any exception type, not only std::exception, into a failure answer. The
    // call is still answered once below.
    try {
        reply = found->second(call);
    } catch (...) {
        reply = CommandReply::message(body_failed_message(call.name, std::current_exception()));
    }
    // The payload is let go only after the handler has returned, and before the reply is sent.
    let_go_of_payload(call);
    std::move(*reply).send(std::move(call.answer));
}

FrameworkCommands platform_framework_commands(AppIdentity identity) {
    FrameworkCommands commands;
    add_app_commands(commands, std::move(identity));
    add_event_commands(commands);
    add_menu_commands(commands);
    add_window_commands(commands);
    add_notification_commands(commands);
    return commands;
}

void install_framework_commands(App& app, std::shared_ptr<const FrameworkCommands> commands) {
    // An application that already manages its own MenuEvents keeps it; menu choices find whichever
    // is registered through try_state.
    if (app.try_state<MenuEvents>() == nullptr) app.manage(std::make_shared<MenuEvents>());
    // The handler holds only a weak App pointer, because the App keeps this handler and a strong
    // capture would keep the App alive through itself. weak.lock() gives null once the App is
    // gone.
    app.set_plugin_handler(
        [weak = app.weak_from_this(), commands = std::move(commands)](
            platform::InvokeRequest request, platform::InvokeResponder responder) {
            // Each runs on the main thread in its turn, its text read first (off the main thread
            // when it is long).
            run_in_turn(make_unread_call(weak.lock(), std::move(request), std::move(responder)),
                        [commands](CommandCall&& call) { commands->dispatch(std::move(call)); });
        });
}

}  // namespace tavro::framework
