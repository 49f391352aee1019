#include "runtime/command_args.h"

#include <utility>

namespace tavro {

Result<std::optional<bool>> CommandArgs::optional_flag(std::string_view key) const {
    const CommandJson* value = TAVRO_TRY(find(key));
    // Absent and null both mean "no value"; only a present non-null value is read.
    if (value == nullptr || value->is_null()) return std::optional<bool>();
    auto read = json::from_value<bool>(*value);
    if (!read) return fail(refuse(key, read.error()));
    return std::optional<bool>(*read);
}

RawRequest CommandArgs::take_raw_request() {
    return RawRequest{std::move(call_.payload), std::move(call_.headers)};
}

Result<CommandJson*> CommandArgs::find(std::string_view key) const {
    // The road reads a call's text before its arguments; a call handed over unread is read here.
    if (call_.payload_unread() && !read_payload(call_)) {
        return fail(refuse(key, "the arguments are not JSON"));
    }
    auto* json = std::get_if<CommandJson>(&call_.payload);
    if (json == nullptr) return fail(refuse(key, command_texts::bytes_payload(call_.name, key)));
    // A payload that is not an object holds no argument.
    if (!json->is_object()) return static_cast<CommandJson*>(nullptr);
    auto found = json->find(key);
    if (found == json->end()) return static_cast<CommandJson*>(nullptr);
    return &*found;
}

std::string CommandArgs::refuse(std::string_view key, std::string_view cause) const {
    return command_texts::invalid_args(key, call_.name, cause);
}

}  // namespace tavro
