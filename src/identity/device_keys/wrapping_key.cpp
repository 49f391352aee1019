#include "identity/device_keys/wrapping_key.h"

#include <algorithm>
#include <utility>

namespace tavro::identity {

namespace {

constexpr std::string_view kNoOsKey = "no OS-held wrapping key on this platform yet";
constexpr std::string_view kNoKeyAfterCreate = "no wrapping key";
constexpr std::string_view kKeyGone =
    "the wrapping key is gone; reopen the wallet with the passkey";
constexpr std::string_view kDoesNotOpen = "the sealed value does not open under this key and AAD";

std::unexpected<DeviceKeyError> does_not_open() {
    return device_key_failure(DeviceKeyErrorName::OperationError, std::string(kDoesNotOpen));
}

}  // namespace

DeviceKeyResult<std::optional<SecretBytes>> OsWrappingKey::get(KeyCreation) {
    return device_key_failure(DeviceKeyErrorName::KeyUnavailable, std::string(kNoOsKey));
}

DeviceKeyStatus OsWrappingKey::delete_key() {
    return {};
}

WrappingKeySource os_wrapping_key_source() {
    return [] { return std::make_unique<OsWrappingKey>(); };
}

std::vector<std::uint8_t> wrap_associated_data(std::span<const std::uint8_t> aad) {
    std::vector<std::uint8_t> out;
    out.reserve(kWrapLabel.size() + 2 + aad.size());
    out.insert(out.end(), kWrapLabel.begin(), kWrapLabel.end());
    out.push_back(0x00);
    out.push_back(0x01);
    out.insert(out.end(), aad.begin(), aad.end());
    return out;
}

DeviceKeyResult<std::vector<std::uint8_t>> wrap_sealed(WrappingKeyProvider& provider,
                                                       std::span<const std::uint8_t> plaintext,
                                                       std::span<const std::uint8_t> aad) {
    // The key, made if the provider has none; the copy is wiped when `key` goes.
    std::optional<SecretBytes> key = TAVRO_TRY(provider.get(KeyCreation::CreateIfMissing));
    if (!key) {
        return device_key_failure(DeviceKeyErrorName::KeyUnavailable,
                                  std::string(kNoKeyAfterCreate));
    }
    // A fresh nonce.
    auto nonce = crypto::random_nonce();
    if (!nonce) {
        return device_key_failure(DeviceKeyErrorName::UnknownError,
                                  with_context("random source", nonce.error()));
    }
    // Encrypt under the label-bound associated data; ciphertext and tag come back together.
    auto sealed =
        crypto::aes256_gcm_seal(key->span(), *nonce, plaintext, wrap_associated_data(aad));
    if (!sealed) {
        return device_key_failure(DeviceKeyErrorName::UnknownError,
                                  with_context("seal", sealed.error()));
    }
    // Format byte, nonce, ciphertext and tag in one buffer.
    std::vector<std::uint8_t> out;
    out.reserve(kSealedHeaderSize + sealed->size());
    out.push_back(kSealedFormat);
    out.insert(out.end(), nonce->begin(), nonce->end());
    out.insert(out.end(), sealed->begin(), sealed->end());
    return out;
}

DeviceKeyResult<SecretBytes> unwrap_sealed(WrappingKeyProvider& provider,
                                           std::span<const std::uint8_t> sealed,
                                           std::span<const std::uint8_t> aad) {
    // The key comes first: without one, even a malformed value is answered as a missing key.
    std::optional<SecretBytes> key = TAVRO_TRY(provider.get(KeyCreation::ExistingOnly));
    if (!key) return device_key_failure(DeviceKeyErrorName::KeyUnavailable, std::string(kKeyGone));
    // The shape.
    if (sealed.size() < kSealedOverhead || sealed[0] != kSealedFormat) return does_not_open();
    // The tag and the plaintext; every failure is the same answer.
    crypto::AesGcmNonce nonce{};
    std::copy_n(sealed.begin() + 1, nonce.size(), nonce.begin());
    auto opened = crypto::aes256_gcm_open(key->span(), nonce, sealed.subspan(kSealedHeaderSize),
                                          wrap_associated_data(aad));
    if (!opened) return does_not_open();
    return std::move(*opened);
}

}  // namespace tavro::identity
