// Reading the arguments of a framework command, with the command road's wording for every refusal.
// The required kinds are CommandArgs' (runtime/command_args.h); these add the optional ones: a key
// that is absent or null gives no value.
//
// Internal to the framework module. Threads: as the call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json_reader.h"
#include "runtime/command_call.h"
#include "runtime/command_texts.h"

namespace tavro::framework {

// The value under `key`, or nullptr when the key is absent or null (a bytes payload holds none).
[[nodiscard]] const CommandJson* find_arg(const CommandCall& call, std::string_view key);
// The value under `key` moved out of the call (null when absent), for a body that is its last
// reader.
[[nodiscard]] CommandJson take_arg(CommandCall& call, std::string_view key);

template <class T>
[[nodiscard]] Result<std::optional<T>> optional_arg(const CommandCall& call, std::string_view key) {
    const CommandJson* value = find_arg(call, key);
    if (value == nullptr) return std::optional<T>();
    auto read = json::from_value<T>(*value);
    if (!read) return fail(command_texts::invalid_args(key, call.name, read.error()));
    return std::optional<T>(std::move(*read));
}

// "{command}: {cause}".
[[nodiscard]] CommandReply refuse(const CommandCall& call, std::string_view cause);

}  // namespace tavro::framework
