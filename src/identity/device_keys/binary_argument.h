// Command arguments that carry bytes as unpadded base64url text (RFC 4648 section 5 alphabet, no
// "=" padding), and the cap on the length of every such text of the vault.
//
// A cap is the length of the padded base64 text of the largest value the argument is meant to
// hold, and is tested on the text before anything is decoded or allocated, so an oversized
// argument costs nothing. What the decoded bytes may be is checked by the operation that uses them.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "identity/device_keys/device_key_error.h"

namespace tavro::identity {

// The largest value the store keeps and the wrap command seals: 4 MiB.
inline constexpr std::size_t kMaxValueBytes = 4 * 1024 * 1024;

// Text caps, in bytes of text.
inline constexpr std::size_t kValueTextCap = base64::encoded_size(kMaxValueBytes);        // "value"
inline constexpr std::size_t kPlaintextTextCap = base64::encoded_size(kMaxValueBytes);    // "data"
inline constexpr std::size_t kSealedTextCap = base64::encoded_size(kMaxValueBytes + 64);  // "data"
inline constexpr std::size_t kAadTextCap = base64::encoded_size(4096);                    // "aad"
inline constexpr std::size_t kSaltTextCap = base64::encoded_size(256);                    // "salt"
inline constexpr std::size_t kCredentialIdTextCap = base64::encoded_size(1024);

static_assert(kValueTextCap == 5'592'408 && kSealedTextCap == 5'592'492 && kAadTextCap == 5'464 &&
              kSaltTextCap == 344 && kCredentialIdTextCap == 1'368);

// Decodes the text of argument `key`:
//   1. a text longer than `cap` bytes: "InvalidInput" "{key} is too large", nothing decoded;
//   2. a text that is not unpadded base64url ("=" anywhere, whitespace, "+" or "/", a length of
//      4n + 1, non-zero unused bits in the last character): "InvalidInput" "{key} is not unpadded
//      base64url";
//   3. otherwise the bytes (the empty text gives none).
// `key` is the argument's name as the page sends it ("value", "data", "aad", "salt", ...).
[[nodiscard]] DeviceKeyResult<std::vector<std::uint8_t>> decode_b64url_arg(std::string_view key,
                                                                           std::string_view text,
                                                                           std::size_t cap);

}  // namespace tavro::identity
