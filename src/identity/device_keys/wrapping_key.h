// Sealing values under a wrapping key that the operating system holds, and opening them again.
//
// The key comes from a `WrappingKeyProvider`, one implementation per platform. It is asked for
// anew at every use and its copy is wiped when the sealing or opening ends; it never reaches a
// file, a log or the page. This platform's provider, `OsWrappingKey`, holds no key: asking for it
// answers "KeyUnavailable" "no OS-held wrapping key on this platform yet", and deleting it succeeds
// doing nothing. A provider that does hold a key takes its place with no other change.
//
// A sealed value, 29 + n bytes for n bytes of plaintext:
//
//   offset  length  content
//   0       1       format byte 0x01 (the only one accepted)
//   1       12      nonce, fresh random bytes for every sealing
//   13      n       AES-256-GCM ciphertext
//   13 + n  16      GCM tag
//
// The cipher's associated data is kWrapLabel, 0x00, 0x01 and then the caller's AAD bytes, which
// are not stored in the value: opening needs the same bytes again. Every reason a value does not
// open (wrong key, other AAD, any changed byte, a short value, another format byte) is the one
// "OperationError", so the answer tells nothing about which.
//
// Thread-safety: the functions are reentrant; a provider is used by one job at a time (each job
// makes its own). They block (key store, cipher): call them on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/secret_bytes.h"
#include "identity/device_keys/device_key_error.h"

namespace tavro::identity {

// Binds sealed values to this program: 21 ASCII bytes at the head of every associated data.
inline constexpr std::string_view kWrapLabel = "tavro device-key wrap";
static_assert(kWrapLabel.size() == 21);

inline constexpr std::uint8_t kSealedFormat = 0x01;
inline constexpr std::size_t kSealedHeaderSize = 1 + crypto::kAesGcmNonceSize;
inline constexpr std::size_t kSealedOverhead = kSealedHeaderSize + crypto::kAesGcmTagSize;  // 29

// Whether asking for the key may make one.
enum class KeyCreation : std::uint8_t {
    CreateIfMissing,  // sealing and dk_ensure: a provider without a key makes and keeps one
    ExistingOnly,     // opening: never makes a key
};

class WrappingKeyProvider {
public:
    virtual ~WrappingKeyProvider() = default;

    // The 32-byte key, nullopt when the provider holds none, or the provider's error (which
    // reaches the page unchanged).
    [[nodiscard]] virtual DeviceKeyResult<std::optional<SecretBytes>> get(KeyCreation creation) = 0;
    // Forgets the key; values sealed under it no longer open.
    [[nodiscard]] virtual DeviceKeyStatus delete_key() = 0;
};

// The provider of this platform: no state, no key.
class OsWrappingKey final : public WrappingKeyProvider {
public:
    [[nodiscard]] DeviceKeyResult<std::optional<SecretBytes>> get(KeyCreation creation) override;
    [[nodiscard]] DeviceKeyStatus delete_key() override;
};

// Makes the provider one blocking job uses, on that job's thread.
using WrappingKeySource = std::function<std::unique_ptr<WrappingKeyProvider>()>;

// A fresh OsWrappingKey each time.
[[nodiscard]] WrappingKeySource os_wrapping_key_source();

// The associated data of sealing and opening: kWrapLabel, 0x00, 0x01, the caller's AAD.
[[nodiscard]] std::vector<std::uint8_t> wrap_associated_data(std::span<const std::uint8_t> aad);

// Seals `plaintext`: asks for the key with CreateIfMissing ("KeyUnavailable" "no wrapping key"
// when the provider still has none), draws the nonce, encrypts, and answers the sealed value.
[[nodiscard]] DeviceKeyResult<std::vector<std::uint8_t>> wrap_sealed(
    WrappingKeyProvider& provider, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t> aad);

// Opens `sealed`: asks for the key first, with ExistingOnly ("KeyUnavailable" "the wrapping key is
// gone; reopen the wallet with the passkey" when there is none, whatever the value), then checks
// the shape and the tag ("OperationError" "the sealed value does not open under this key and AAD").
// The plaintext comes back in a buffer that is wiped when released.
[[nodiscard]] DeviceKeyResult<SecretBytes> unwrap_sealed(WrappingKeyProvider& provider,
                                                         std::span<const std::uint8_t> sealed,
                                                         std::span<const std::uint8_t> aad);

}  // namespace tavro::identity
