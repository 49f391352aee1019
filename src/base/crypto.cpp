#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "base/files.h"

namespace tavro::crypto {
namespace {

// OpenSSL's update calls take an int length; larger inputs go through in pieces of this size.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

// The most GCM may encrypt under one nonce (2^39 - 256 bits).
constexpr std::uint64_t kMaxGcmPlaintext = (std::uint64_t{1} << 36) - 32;

// The most recent error on this thread's OpenSSL queue as OpenSSL spells it; the queue is emptied
// so that a later failure does not report a stale cause.
std::string take_openssl_error() {
    const unsigned long code = ERR_peek_last_error();
    std::string text = "unknown OpenSSL error";
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    }
    ERR_clear_error();
    return text;
}

std::unexpected<std::string> openssl_failure(std::string_view context) {
    return fail(with_context(context, take_openssl_error()));
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Some OpenSSL entry points treat a null pointer as "ask for the size"; an empty span may have one.
const std::uint8_t* non_null(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t kNothing = 0;
    return bytes.empty() ? &kNothing : bytes.data();
}

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, detail::DigestContextDeleter>;
using KeyHandle = std::unique_ptr<EVP_PKEY, decltype([](EVP_PKEY* key) { EVP_PKEY_free(key); })>;

template <class Algorithm>
struct DigestTraits;

template <>
struct DigestTraits<Sha256> {
    static const EVP_MD* md() { return EVP_sha256(); }
    static constexpr std::string_view kName = "sha-256";
};

template <>
struct DigestTraits<Blake2b512> {
    static const EVP_MD* md() { return EVP_blake2b512(); }
    static constexpr std::string_view kName = "blake2b-512";
};

template <class Algorithm>
Result<std::array<std::uint8_t, Algorithm::kDigestSize>> digest(
    std::span<const std::uint8_t> data) {
    using Traits = DigestTraits<Algorithm>;
    std::array<std::uint8_t, Algorithm::kDigestSize> out{};
    unsigned int size = 0;
    if (EVP_Digest(non_null(data), data.size(), out.data(), &size, Traits::md(), nullptr) != 1) {
        return openssl_failure(Traits::kName);
    }
    if (size != out.size()) return fail(with_context(Traits::kName, "unexpected digest size"));
    return out;
}

// Feeds `data` to an OpenSSL update call in pieces that fit its int length.
template <class Update>
bool update_in_chunks(std::span<const std::uint8_t> data, Update&& update) {
    while (!data.empty()) {
        const std::size_t chunk = std::min(data.size(), kMaxChunk);
        if (!update(data.first(chunk))) return false;
        data = data.subspan(chunk);
    }
    return true;
}

}  // namespace

// ---- Hashing --------------------------------------------------------------------------------

void detail::DigestContextDeleter::operator()(evp_md_ctx_st* context) const noexcept {
    EVP_MD_CTX_free(context);
}

Result<Sha256Digest> sha256(std::span<const std::uint8_t> data) {
    return digest<Sha256>(data);
}
Result<Sha256Digest> sha256(std::string_view data) {
    return digest<Sha256>(bytes_of(data));
}
Result<Blake2b512Digest> blake2b512(std::span<const std::uint8_t> data) {
    return digest<Blake2b512>(data);
}
Result<Blake2b512Digest> blake2b512(std::string_view data) {
    return digest<Blake2b512>(bytes_of(data));
}

template <class Algorithm>
Result<Hasher<Algorithm>> Hasher<Algorithm>::create() {
    using Traits = DigestTraits<Algorithm>;
    Context context(EVP_MD_CTX_new());
    if (!context) return openssl_failure(Traits::kName);
    if (EVP_DigestInit_ex(context.get(), Traits::md(), nullptr) != 1) {
        return openssl_failure(Traits::kName);
    }
    return Hasher(std::move(context));
}

template <class Algorithm>
Status Hasher<Algorithm>::update(std::span<const std::uint8_t> data) {
    using Traits = DigestTraits<Algorithm>;
    if (!context_) return fail(with_context(Traits::kName, "update after finish"));
    const bool ok = update_in_chunks(data, [&](std::span<const std::uint8_t> chunk) {
        return EVP_DigestUpdate(context_.get(), chunk.data(), chunk.size()) == 1;
    });
    if (!ok) return openssl_failure(Traits::kName);
    return {};
}

template <class Algorithm>
Status Hasher<Algorithm>::update(std::string_view data) {
    return update(bytes_of(data));
}

template <class Algorithm>
auto Hasher<Algorithm>::finish() -> Result<Digest> {
    using Traits = DigestTraits<Algorithm>;
    if (!context_) return fail(with_context(Traits::kName, "finish called twice"));
    const Context context = std::move(context_);
    Digest out{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), out.data(), &size) != 1) {
        return openssl_failure(Traits::kName);
    }
    if (size != out.size()) return fail(with_context(Traits::kName, "unexpected digest size"));
    return out;
}

template class Hasher<Sha256>;
template class Hasher<Blake2b512>;

// ---- AES-256-GCM ------------------------------------------------------------------------------

namespace {

enum class Direction { Seal, Open };

// Sets up a GCM context, ready for the text itself, in two steps:
// 1. the cipher, then the nonce length, then key and 96-bit nonce;
// 2. the associated data.
Result<CipherContext> start_gcm(Direction direction, std::string_view context_name,
                                std::span<const std::uint8_t> key, const AesGcmNonce& nonce,
                                std::span<const std::uint8_t> associated_data) {
    if (key.size() != kAes256KeySize) {
        return fail(
            with_context(context_name, "key must be 32 bytes, not " + std::to_string(key.size())));
    }
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) return openssl_failure(context_name);
    const int encrypt = direction == Direction::Seal ? 1 : 0;
    EVP_CIPHER_CTX* c = context.get();
    // 1. Choose the cipher, then the nonce length, then key and nonce: GCM needs the length first.
    if (EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kAesGcmNonceSize, nullptr) != 1 ||
        EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1) {
        return openssl_failure(context_name);
    }
    // 2. Associated data goes in with a null output buffer.
    const bool ok = update_in_chunks(associated_data, [&](std::span<const std::uint8_t> chunk) {
        int written = 0;
        return EVP_CipherUpdate(c, nullptr, &written, chunk.data(),
                                static_cast<int>(chunk.size())) == 1;
    });
    if (!ok) return openssl_failure(context_name);
    return context;
}

// Runs `in` through the cipher into `out` (as long as `in`: GCM is a stream mode).
bool run_cipher(EVP_CIPHER_CTX* context, std::span<const std::uint8_t> in, std::uint8_t* out) {
    return update_in_chunks(in, [&](std::span<const std::uint8_t> chunk) {
        int written = 0;
        const bool ok = EVP_CipherUpdate(context, out, &written, chunk.data(),
                                         static_cast<int>(chunk.size())) == 1;
        out += written;
        return ok && static_cast<std::size_t>(written) == chunk.size();
    });
}

}  // namespace

Result<std::vector<std::uint8_t>> aes256_gcm_seal(std::span<const std::uint8_t> key,
                                                  const AesGcmNonce& nonce,
                                                  std::span<const std::uint8_t> plaintext,
                                                  std::span<const std::uint8_t> associated_data) {
    constexpr std::string_view kContext = "aes-256-gcm seal";
    if (plaintext.size() > kMaxGcmPlaintext) {
        return fail(with_context(kContext, "plaintext is too long"));
    }
    // Key, nonce and associated data.
    auto context = TAVRO_TRY(start_gcm(Direction::Seal, kContext, key, nonce, associated_data));
    // Encrypt into the front of the output; the tag goes after the ciphertext.
    std::vector<std::uint8_t> out(plaintext.size() + kAesGcmTagSize);
    if (!run_cipher(context.get(), plaintext, out.data())) return openssl_failure(kContext);
    // Finish, which computes the tag, and append it.
    int written = 0;
    if (EVP_CipherFinal_ex(context.get(), out.data() + plaintext.size(), &written) != 1 ||
        written != 0 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize,
                            out.data() + plaintext.size()) != 1) {
        return openssl_failure(kContext);
    }
    return out;
}

Result<SecretBytes> aes256_gcm_open(std::span<const std::uint8_t> key, const AesGcmNonce& nonce,
                                    std::span<const std::uint8_t> sealed,
                                    std::span<const std::uint8_t> associated_data) {
    constexpr std::string_view kContext = "aes-256-gcm open";
    if (sealed.size() < kAesGcmTagSize) {
        return fail(with_context(kContext, "input is shorter than the 16-byte tag"));
    }
    const auto ciphertext = sealed.first(sealed.size() - kAesGcmTagSize);
    const auto tag = sealed.last(kAesGcmTagSize);
    // Key, nonce and associated data.
    auto context = TAVRO_TRY(start_gcm(Direction::Open, kContext, key, nonce, associated_data));
    // Decrypt into a buffer that is wiped if the tag turns out wrong.
    SecretBytes plaintext(ciphertext.size());
    if (!run_cipher(context.get(), ciphertext, plaintext.data())) return openssl_failure(kContext);
    // Hand over the expected tag; the final step compares it with the computed one.
    std::array<std::uint8_t, kAesGcmTagSize> expected_tag{};
    std::copy(tag.begin(), tag.end(), expected_tag.begin());
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize,
                            expected_tag.data()) != 1) {
        return openssl_failure(kContext);
    }
    int written = 0;
    std::uint8_t unused = 0;
    if (EVP_CipherFinal_ex(context.get(), &unused, &written) != 1) {
        ERR_clear_error();
        return fail(with_context(kContext, "authentication failed"));
    }
    return plaintext;
}

// ---- Ed25519 ----------------------------------------------------------------------------------

void Ed25519KeyPair::KeyDeleter::operator()(evp_pkey_st* key) const noexcept {
    EVP_PKEY_free(key);
}

Ed25519KeyPair::Ed25519KeyPair(SecretBytes seed, const Ed25519PublicKey& public_key,
                               std::unique_ptr<evp_pkey_st, KeyDeleter> key)
    : seed_(std::move(seed)), public_key_(public_key), key_(std::move(key)) {}

Result<Ed25519KeyPair> Ed25519KeyPair::from_seed(SecretBytes seed) {
    constexpr std::string_view kContext = "ed25519 key from seed";
    if (seed.size() != kEd25519SeedSize) {
        return fail(
            with_context(kContext, "seed must be 32 bytes, not " + std::to_string(seed.size())));
    }
    // OpenSSL expands the seed (SHA-512, clamping) and derives the public point.
    std::unique_ptr<evp_pkey_st, KeyDeleter> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) return openssl_failure(kContext);
    // Read the public key back in its 32-byte encoding.
    Ed25519PublicKey public_key{};
    std::size_t size = public_key.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &size) != 1 ||
        size != public_key.size()) {
        return openssl_failure(kContext);
    }
    return Ed25519KeyPair(std::move(seed), public_key, std::move(key));
}

Result<Ed25519KeyPair> Ed25519KeyPair::generate() {
    auto seed = TAVRO_TRY(random_secret(kEd25519SeedSize));
    return from_seed(std::move(seed));
}

Result<Ed25519Signature> Ed25519KeyPair::sign(std::span<const std::uint8_t> message) const {
    constexpr std::string_view kContext = "ed25519 sign";
    if (!key_) return fail(with_context(kContext, "the key pair was moved from"));
    DigestContext context(EVP_MD_CTX_new());
    Ed25519Signature signature{};
    std::size_t size = signature.size();
    // Ed25519 hashes internally: no digest is named, and signing is one call over the whole
    // message.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &size, non_null(message), message.size()) !=
            1 ||
        size != signature.size()) {
        return openssl_failure(kContext);
    }
    return signature;
}

Result<Ed25519Signature> Ed25519KeyPair::sign(std::string_view message) const {
    return sign(bytes_of(message));
}

Status ed25519_verify(const Ed25519PublicKey& public_key, std::span<const std::uint8_t> message,
                      const Ed25519Signature& signature) {
    constexpr std::string_view kContext = "ed25519 verify";
    KeyHandle key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                              public_key.size()));
    if (!key) return openssl_failure(kContext);
    DigestContext context(EVP_MD_CTX_new());
    if (!context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return openssl_failure(kContext);
    }
    const int verdict = EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                         non_null(message), message.size());
    if (verdict == 1) return {};
    if (verdict == 0) {
        ERR_clear_error();
        return fail(with_context(kContext, "signature does not match"));
    }
    return openssl_failure(kContext);
}

Status ed25519_verify(const Ed25519PublicKey& public_key, std::string_view message,
                      const Ed25519Signature& signature) {
    return ed25519_verify(public_key, bytes_of(message), signature);
}

// ---- Randomness and comparison -----------------------------------------------------------------

Status fill_random(std::span<std::uint8_t> out) {
    // The kernel's generator, straight: drawing from OpenSSL's would first set up its providers
    // and DRBG, a few megabytes of code paged in at start-up for the session key's 32 bytes.
    // getrandom blocks only until the kernel's pool has been seeded once after boot.
    while (!out.empty()) {
        const ssize_t got = ::getrandom(out.data(), out.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(files::os_failure("random bytes", errno));
        }
        out = out.subspan(static_cast<std::size_t>(got));
    }
    return {};
}

Result<SecretBytes> random_secret(std::size_t size) {
    SecretBytes secret(size);
    TAVRO_TRY(fill_random(secret.span()));
    return secret;
}

Result<AesGcmNonce> random_nonce() {
    AesGcmNonce nonce{};
    TAVRO_TRY(fill_random(nonce));
    return nonce;
}

bool constant_time_equal(std::span<const std::uint8_t> a,
                         std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavro::crypto
