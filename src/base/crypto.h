// Cryptographic primitives on OpenSSL 3: SHA-256, BLAKE2b-512, AES-256-GCM, Ed25519, random bytes
// and constant-time comparison.
//
// Bytes go in as `std::span<const std::uint8_t>` (or `std::string_view` for text that is hashed as
// it is); fixed-size values are `std::array`s; keys, seeds and decrypted plaintext are
// `SecretBytes`.
//
// Every free function is thread-safe. A `Hasher` is used by one thread at a time; an
// `Ed25519KeyPair` may sign from several threads at once. Fallible calls return `Result` with a
// "context: cause" text; where OpenSSL gave a reason, the cause is OpenSSL's own error text. A
// failed call never hands back partial output (AES-GCM open in particular never returns
// unauthenticated plaintext).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/secret_bytes.h"

struct evp_md_ctx_st;
struct evp_pkey_st;

namespace tavro::crypto {

namespace detail {
struct DigestContextDeleter {
    void operator()(evp_md_ctx_st* context) const noexcept;
};
}  // namespace detail

// ---- Hashing --------------------------------------------------------------------------------

struct Sha256 {
    static constexpr std::size_t kDigestSize = 32;
};
struct Blake2b512 {
    static constexpr std::size_t kDigestSize = 64;
};

using Sha256Digest = std::array<std::uint8_t, Sha256::kDigestSize>;
using Blake2b512Digest = std::array<std::uint8_t, Blake2b512::kDigestSize>;

[[nodiscard]] Result<Sha256Digest> sha256(std::span<const std::uint8_t> data);
[[nodiscard]] Result<Sha256Digest> sha256(std::string_view data);
[[nodiscard]] Result<Blake2b512Digest> blake2b512(std::span<const std::uint8_t> data);
[[nodiscard]] Result<Blake2b512Digest> blake2b512(std::string_view data);

// Hashes input that arrives in pieces (a large file read block by block). `finish` ends the hasher:
// later calls to `update` or `finish` fail.
template <class Algorithm>
class Hasher {
public:
    using Digest = std::array<std::uint8_t, Algorithm::kDigestSize>;

    [[nodiscard]] static Result<Hasher> create();

    [[nodiscard]] Status update(std::span<const std::uint8_t> data);
    [[nodiscard]] Status update(std::string_view data);
    [[nodiscard]] Result<Digest> finish();

private:
    using Context = std::unique_ptr<evp_md_ctx_st, detail::DigestContextDeleter>;
    explicit Hasher(Context context) : context_(std::move(context)) {}

    Context context_;  // null once finished
};

using Sha256Hasher = Hasher<Sha256>;
using Blake2b512Hasher = Hasher<Blake2b512>;

// ---- AES-256-GCM ------------------------------------------------------------------------------

inline constexpr std::size_t kAes256KeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

using AesGcmNonce = std::array<std::uint8_t, kAesGcmNonceSize>;

// Encrypts `plaintext` and returns the ciphertext (as long as the plaintext) followed by the
// 16-byte tag, which covers `associated_data` too. A nonce must never be used twice with one key:
// draw it with `random_nonce`. Fails on a key that is not 32 bytes.
[[nodiscard]] Result<std::vector<std::uint8_t>> aes256_gcm_seal(
    std::span<const std::uint8_t> key, const AesGcmNonce& nonce,
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> associated_data);

// Checks the tag at the end of `sealed` and decrypts the rest. A wrong key, nonce or associated
// data, any altered byte, or input shorter than a tag give an error, and no plaintext.
[[nodiscard]] Result<SecretBytes> aes256_gcm_open(std::span<const std::uint8_t> key,
                                                  const AesGcmNonce& nonce,
                                                  std::span<const std::uint8_t> sealed,
                                                  std::span<const std::uint8_t> associated_data);

// ---- Ed25519 (pure, no pre-hashing, no context) ------------------------------------------------

inline constexpr std::size_t kEd25519SeedSize = 32;

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// A signing key: the 32-byte secret seed and the public key derived from it. Move-only; the seed
// and OpenSSL's copy of the expanded key are wiped when the pair goes away.
class Ed25519KeyPair {
public:
    // Fails on a seed that is not 32 bytes.
    [[nodiscard]] static Result<Ed25519KeyPair> from_seed(SecretBytes seed);
    // A fresh pair from a random seed.
    [[nodiscard]] static Result<Ed25519KeyPair> generate();

    [[nodiscard]] const Ed25519PublicKey& public_key() const noexcept { return public_key_; }
    [[nodiscard]] const SecretBytes& seed() const noexcept { return seed_; }

    [[nodiscard]] Result<Ed25519Signature> sign(std::span<const std::uint8_t> message) const;
    [[nodiscard]] Result<Ed25519Signature> sign(std::string_view message) const;

private:
    struct KeyDeleter {
        void operator()(evp_pkey_st* key) const noexcept;
    };
    Ed25519KeyPair(SecretBytes seed, const Ed25519PublicKey& public_key,
                   std::unique_ptr<evp_pkey_st, KeyDeleter> key);

    SecretBytes seed_;
    Ed25519PublicKey public_key_{};
    std::unique_ptr<evp_pkey_st, KeyDeleter> key_;
};

// Succeeds only when `signature` is a valid signature of `message` under `public_key`.
[[nodiscard]] Status ed25519_verify(const Ed25519PublicKey& public_key,
                                    std::span<const std::uint8_t> message,
                                    const Ed25519Signature& signature);
[[nodiscard]] Status ed25519_verify(const Ed25519PublicKey& public_key, std::string_view message,
                                    const Ed25519Signature& signature);

// ---- Randomness and comparison -----------------------------------------------------------------

// Fills `out` from the kernel's CSPRNG (getrandom). On failure `out` holds no usable value and must
// not be used.
[[nodiscard]] Status fill_random(std::span<std::uint8_t> out);
[[nodiscard]] Result<SecretBytes> random_secret(std::size_t size);
[[nodiscard]] Result<AesGcmNonce> random_nonce();

// Equal sizes and equal bytes, in time that depends only on the sizes.
[[nodiscard]] bool constant_time_equal(std::span<const std::uint8_t> a,
                                       std::span<const std::uint8_t> b) noexcept;

}  // namespace tavro::crypto
