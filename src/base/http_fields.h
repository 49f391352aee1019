// The rules of HTTP header fields that every layer shares: what a field name and a field value may
// hold, and the one look-up of a field by name.
//
// Names are tokens; values are field values as HTTP defines them: any byte but the control
// characters, horizontal tab excepted (so no CR, LF, NUL, other C0 controls or DEL), obs-text
// included. Names are compared without ASCII case, as HTTP compares them.
//
// Thread-safety: pure functions. Errors: none; the checks answer false.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tavro::http_fields {

// A field as the layers hold them: name, then value.
using Field = std::pair<std::string, std::string>;

// True for a token: one or more of ALPHA, DIGIT and "!#$%&'*+-.^_`|~".
[[nodiscard]] bool is_name(std::string_view name);

// True for a field value: no control character but horizontal tab.
[[nodiscard]] bool is_value(std::string_view value);

// The value of the first field named `name`, ignoring ASCII case; nullopt when absent.
[[nodiscard]] std::optional<std::string_view> find(std::span<const Field> fields,
                                                   std::string_view name);

}  // namespace tavro::http_fields
