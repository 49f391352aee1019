// Refusal of object keys that a configuration record does not declare.
//
// The strict JSON reader skips keys it does not know, which suits messages from outside. The
// compiled-in configuration is ours, so a key it does not know is a misspelling ("minWidht") whose
// value would silently fall back to a default: it is refused instead, and start-up stops with the
// message.
//
// Pure; any thread. Fails with "unknown field `{key}`".
#pragma once

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "base/errors.h"

namespace tavro::config {

// Checks the keys of `value` (when it is an object) against the fields of record `T`; other values
// are left to the reader, which reports their type.
template <class T>
[[nodiscard]] Status check_known_fields(const nlohmann::json& value) {
    if (!value.is_object()) return {};
    const auto& fields = T::json_fields().fields;
    for (const auto& [key, member] : value.items()) {
        const bool known =
            std::ranges::any_of(fields, [&](const auto& f) { return f.name == key; });
        if (!known) return fail("unknown field `" + key + "`");
    }
    return {};
}

// The same for every element of an array of records.
template <class T>
[[nodiscard]] Status check_known_fields_of_each(const nlohmann::json& value) {
    if (!value.is_array()) return {};
    for (const nlohmann::json& element : value) TAVRO_TRY(check_known_fields<T>(element));
    return {};
}

}  // namespace tavro::config
