// minisign signatures: the public-key and signature formats, and their verification on OpenSSL.
//
// A public key is 42 bytes, written as 56 characters of standard base64: the two algorithm bytes
// "Ed", an 8-byte key id and the 32-byte Ed25519 public key. A public-key file holds a line
// "untrusted comment: ..." and then that base64 line.
//
// A signature file holds four lines:
//   1. an untrusted comment, any text, never read;
//   2. the base64 of 74 bytes: two algorithm bytes, the signer's 8-byte key id, the 64-byte Ed25519
//      signature;
//   3. "trusted comment: " followed by the trusted comment;
//   4. the base64 of the 64-byte global signature: Ed25519, by the same key, over the 64 signature
//      bytes of line 2 followed by the trusted comment.
// The algorithm bytes "ED" mark the prehashed form, whose signature covers the BLAKE2b-512 digest of
// the signed file (minisign's default); "Ed" marks the legacy form, which signs the file itself.
// Lines end in LF or CRLF; anything after the fourth line is not read.
//
// Decoding is exact: strict base64 (base/base64.h), exact byte lengths, the first algorithm byte
// "E" and the second "d" or "D". Verification checks, in this order, the key id, the algorithm
// the caller accepts, the signature over the file (or its digest) and the global signature; the
// trusted comment is covered but otherwise not interpreted.
//
// Pure functions; any thread. Errors are texts such as "minisign signature: line 2 is not 74
// bytes" or "minisign verify: key id differs".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/errors.h"

namespace tavro::minisign {

inline constexpr std::size_t kKeyIdSize = 8;
inline constexpr std::size_t kPublicKeyBytes = 2 + kKeyIdSize + 32;
inline constexpr std::size_t kSignatureBytes = 2 + kKeyIdSize + 64;
inline constexpr std::string_view kUntrustedCommentPrefix = "untrusted comment: ";
inline constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";

using KeyId = std::array<std::uint8_t, kKeyIdSize>;

enum class SignatureAlgorithm {
    Legacy,     // "Ed": Ed25519 over the file itself
    Prehashed,  // "ED": Ed25519 over the BLAKE2b-512 digest of the file
};

// Which signature forms a verification accepts.
enum class Accept {
    PrehashedOnly,
    PrehashedOrLegacy,
};

struct PublicKey {
    KeyId key_id{};
    crypto::Ed25519PublicKey key{};

    friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

struct Signature {
    std::string untrusted_comment;  // line 1 as written
    SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
    KeyId key_id{};
    crypto::Ed25519Signature signature{};
    std::string trusted_comment;  // line 3 without its prefix
    crypto::Ed25519Signature global_signature{};
};

// The 56-character base64 line of a public key.
[[nodiscard]] Result<PublicKey> decode_public_key(std::string_view base64_text);

// A public-key file: an "untrusted comment: " line, then the base64 line; later lines are not read.
[[nodiscard]] Result<PublicKey> decode_public_key_file(std::string_view text);

// The four-line signature file.
[[nodiscard]] Result<Signature> decode_signature(std::string_view text);

// Checks `signature` over `message` under `key`.
[[nodiscard]] Status verify(const PublicKey& key, const Signature& signature,
                            std::span<const std::uint8_t> message,
                            Accept accept = Accept::PrehashedOnly);

// The prehashed check over a digest computed elsewhere (a large file hashed as it streams by).
[[nodiscard]] Status verify_prehashed(const PublicKey& key, const Signature& signature,
                                      const crypto::Blake2b512Digest& digest);

// The key id as minisign prints it: the little-endian number in 16 upper-case hexadecimal digits.
[[nodiscard]] std::string key_id_text(const KeyId& key_id);

// The written forms, for signers (tests and tools): the base64 line of a key and the four lines
// of a signature, each line ending in LF.
[[nodiscard]] std::string encode_public_key(const PublicKey& key);
[[nodiscard]] std::string encode_signature(const Signature& signature);

}  // namespace tavro::minisign
