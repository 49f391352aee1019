#include "shell/command_router.h"

#include "runtime/async_runtime.h"

namespace tavro::shell {

std::string body_failed_message(std::string_view command, std::exception_ptr error) {
    std::string out = "command ";
    out.append(command);
    out.append(" failed: ");
    out.append(describe_exception(error));
    return out;
}

CommandRouter::CommandRouter(std::span<const CommandSpec> table)
    : table_(table), handlers_(table.size()) {}

bool CommandRouter::dispatch(CommandCall&& call) const {
    const std::size_t row = find_command_index(table_, call.name);
    if (row == kNoCommand) return false;
    const Handler& handler = handlers_[row];
    // A command whose module is not built yet is not routed: the caller answers "not found" rather
    // than anything pretending to work.
    if (!handler) return false;
    handler(std::move(call));
    return true;
}

bool CommandRouter::has_body(std::string_view name) const {
    const std::size_t row = find_command_index(table_, name);
    return row != kNoCommand && handlers_[row] != nullptr;
}

}  // namespace tavro::shell
