/*
 * Implements the table-independent half of the command router: each table row gets a handler slot
 * and an optional raw-body limit, both filled by the templated router, and every lookup goes
 * through find_command_index. make_command_handler turns each platform invoke into a CommandCall,
 * asks routed_mode whether a body is bound, answers not-found otherwise, queues synchronous rows
 * through run_in_turn and hands asynchronous tasks to the application under their window label.
 */
#include "runtime/command_router.h"

#include <optional>
#include <utility>

#include "runtime/async_runtime.h"
#include "runtime/command_texts.h"

namespace tavro {

std::string body_failed_message(std::string_view command, std::exception_ptr error) {
    return command_texts::body_failed(command, describe_exception(error));
}

// Both vectors are sized to the table, so a row index found by name addresses its handler and
// limit directly; every slot starts empty until install fills it.
CommandRouter::CommandRouter(std::span<const CommandRow> table)
    : table_(table), handlers_(table.size()), body_limits_(table.size()) {}

bool CommandRouter::dispatch(CommandCall&& call, TaskHandle* task) const {
    const std::size_t row = find_command_index(table_, call.name);
    if (row == kNoCommand) return false;
    const Handler& handler = handlers_[row];
    // A command whose module is not built yet is not routed: the caller answers "not found" rather
    // than anything pretending to work.
    if (!handler) return false;
    // The handler gives back an empty TaskHandle for a synchronous row, so `task` then receives an
    // empty handle.
    TaskHandle started = handler(std::move(call));
    if (task != nullptr) *task = std::move(started);
    return true;
}

bool CommandRouter::has_body(std::string_view name) const {
    const std::size_t row = find_command_index(table_, name);
    // A name in the table whose body is not bound counts as absent, the same as an unknown name.
    return row != kNoCommand && handlers_[row] != nullptr;
}

std::optional<CommandMode> CommandRouter::routed_mode(std::string_view name) const {
    const std::size_t row = find_command_index(table_, name);
    if (row == kNoCommand || handlers_[row] == nullptr) return std::nullopt;
    return table_[row].mode;
}

std::vector<platform::CommandBodyLimit> CommandRouter::raw_body_limits() const {
    std::vector<platform::CommandBodyLimit> limits;
    for (std::size_t row = 0; row < table_.size(); ++row) {
        // Rows without an installed limit are skipped, so the result holds only commands given
        // limit_raw_body.
        if (!body_limits_[row]) continue;
        limits.push_back({.command = std::string(table_[row].name), .limit = *body_limits_[row]});
    }
    return limits;
}

platform::InvokeHandler make_command_handler(WeakAppHandle app, const CommandRouter& router) {
    // The router is captured by reference and must outlive the returned handler.
    return [app = std::move(app), &router](platform::InvokeRequest request,
                                           platform::InvokeResponder responder) {
        CommandCall call = make_unread_call(app.lock(), std::move(request), std::move(responder));
        const std::optional<CommandMode> mode = router.routed_mode(call.name);
        if (!mode) {
            std::move(call.answer).fail(command_texts::not_found(call.name));
            return;
        }
        if (*mode == CommandMode::Sync) {
            // The dispatch result is ignored because routed_mode has already confirmed a bound
            // body.
            run_in_turn(std::move(call),
                        [&router](CommandCall&& call) { (void)router.dispatch(std::move(call)); });
            return;
        }
        // Copied before dispatch moves the call away.
        std::string window_label = call.caller.window_label;
        TaskHandle task;
        (void)router.dispatch(std::move(call), &task);  // routed: the mode was found
        // An asynchronous call ends when its window does.
        if (auto strong = app.lock(); strong != nullptr && !task.done()) {
            // A task is kept only while the application is still alive and the task has not
            // finished.
            strong->keep_call_task(std::move(window_label), std::move(task));
        }
    };
}

}  // namespace tavro
