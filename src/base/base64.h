// Base64 in two forms: the standard alphabet with "=" padding, and the URL-safe alphabet without
// padding.
//
// Both decoders are strict and accept exactly one text per byte string (the canonical one): any
// character outside the alphabet (whitespace included), padding where the form has none or in the
// wrong place or amount, a length the form cannot have, or a last character whose unused low bits
// are not zero is refused with an error such as "invalid base64: bad character at offset 5". The
// standard decoder's messages start with "invalid base64", the URL-safe one's with "invalid
// base64url".
//
// Bytes are `std::vector<std::uint8_t>` going out and `std::span<const std::uint8_t>` coming in;
// texts are `std::string` / `std::string_view`. A decoded vector is allocated once at its exact
// size and never grown, so moving it into a `SecretBytes` leaves no stray copy of a secret behind.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace tavro::base64 {

// Standard alphabet ("+", "/"), padded with "=" to a multiple of 4 characters.
[[nodiscard]] std::string encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string encode(std::string_view bytes);
[[nodiscard]] Result<std::vector<std::uint8_t>> decode(std::string_view text);

// URL-safe alphabet ("-", "_"), no padding: 32 bytes give 43 characters.
[[nodiscard]] std::string encode_url(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string encode_url(std::string_view bytes);
[[nodiscard]] Result<std::vector<std::uint8_t>> decode_url(std::string_view text);

// Length of the encoded text of `byte_count` bytes in each form.
[[nodiscard]] constexpr std::size_t encoded_size(std::size_t byte_count) {
    return (byte_count + 2) / 3 * 4;
}
[[nodiscard]] constexpr std::size_t encoded_size_url(std::size_t byte_count) {
    return byte_count / 3 * 4 + (byte_count % 3 == 0 ? 0 : byte_count % 3 + 1);
}

}  // namespace tavro::base64
