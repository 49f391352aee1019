// UTF-8 text helpers shared by every reader of outside input.
//
// All functions are pure and thread-safe. Inputs are byte strings that may hold anything; outputs
// that claim to be UTF-8 always are.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::text {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each maximal subpart of an ill-formed sequence with U+FFFD
// (the same replacement browsers and the WHATWG decoder make).
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Decodes one scalar value at `pos` of well-formed UTF-8 and advances `pos`; nullopt at an
// ill-formed sequence (then `pos` is left unchanged) or at the end.
[[nodiscard]] std::optional<char32_t> next_code_point(std::string_view utf8, std::size_t& pos);

// Appends the UTF-8 encoding of a scalar value (a surrogate or a value above U+10FFFF becomes
// U+FFFD).
void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property (all 25 code points, not just ASCII).
[[nodiscard]] bool is_white_space(char32_t code_point);

// Removes White_Space code points from both ends of well-formed UTF-8. Ill-formed bytes stop the
// trim at that end, so a caller that needs valid text checks validity first.
[[nodiscard]] std::string_view trim_white_space(std::string_view utf8);

// Number of scalar values in well-formed UTF-8.
[[nodiscard]] std::size_t code_point_count(std::string_view utf8);

// The first `count` scalar values of well-formed UTF-8 (all of it when it is shorter).
[[nodiscard]] std::string_view first_code_points(std::string_view utf8, std::size_t count);

// Percent-decoding of bytes: "%XY" with two hex digits becomes that byte, every other byte (a lone
// '%' or a bad escape included) is kept as it is. The result is bytes, not necessarily UTF-8.
[[nodiscard]] std::string percent_decode(std::string_view input);

[[nodiscard]] constexpr bool is_ascii_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

[[nodiscard]] constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[nodiscard]] constexpr char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}

[[nodiscard]] std::string ascii_lowercase(std::string_view input);

// Equal when the texts differ at most in the case of ASCII letters (header names, schemes).
[[nodiscard]] bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace tavro::text
