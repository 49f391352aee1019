// JSON text output.
//
// Compact text (no white space) of a value: an `ordered_json` keeps its members in insertion
// (declared) order, a `json` writes them in sorted key order. Strings that are not valid UTF-8 are
// written with each ill-formed sequence replaced by U+FFFD, so writing never fails or throws on any
// content. Escapes: \" \\ \b \f \n \r \t, other control characters as \u00XX (lower-case hex); '/'
// and non-ASCII characters are written as they are. Floating point numbers are written in their
// shortest round-trip form with ".0" or an exponent (2.0, 1e300); a non-finite number is written as
// null.
//
// The pretty form indents by two spaces, puts ": " between key and value and writes empty arrays
// and objects as [] and {}.
//
// All functions are pure and thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tavro::json {

[[nodiscard]] std::string to_json_text(const nlohmann::ordered_json& value);
[[nodiscard]] std::string to_json_text(const nlohmann::json& value);

[[nodiscard]] std::string to_pretty_json_text(const nlohmann::ordered_json& value);
[[nodiscard]] std::string to_pretty_json_text(const nlohmann::json& value);

// A JSON string literal holding `text`: "cloud" gives the seven characters "\"cloud\"".
[[nodiscard]] std::string to_json_string_literal(std::string_view text);

// Appends the compact text to `out` (no allocation beyond the growth of `out`).
void append_json_text(std::string& out, const nlohmann::ordered_json& value);
void append_json_text(std::string& out, const nlohmann::json& value);

}  // namespace tavro::json
