// Fuzzes the opening of sealed values under a fixed wrapping key. The input's first byte is the
// length of the caller's AAD (cut to what follows), then the AAD, then the sealed value. Whatever
// the bytes, opening must answer the plaintext or "OperationError" — never anything else, and
// never plaintext for a value that was not sealed under this key and AAD.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/secret_bytes.h"
#include "identity/device_keys/wrapping_key.h"

namespace {

using tavro::SecretBytes;
using namespace tavro::identity;

// The key is fixed so that the seeds sealed under it open and the fuzzer reaches the plaintext.
class FixedKey final : public WrappingKeyProvider {
public:
    DeviceKeyResult<std::optional<SecretBytes>> get(KeyCreation) override {
        std::uint8_t key[32];
        for (std::size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<std::uint8_t>(i);
        return std::optional<SecretBytes>(SecretBytes::copy_of(key));
    }
    DeviceKeyStatus delete_key() override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> input(data, size);
    const std::size_t aad_size = std::min<std::size_t>(input[0], size - 1);
    const auto aad = input.subspan(1, aad_size);
    const auto sealed = input.subspan(1 + aad_size);
    FixedKey provider;
    auto opened = unwrap_sealed(provider, sealed, aad);
    if (opened) {
        // An opened value is exactly its plaintext plus the format's overhead.
        if (opened->size() + kSealedOverhead != sealed.size()) __builtin_trap();
    } else if (opened.error().name != DeviceKeyErrorName::OperationError) {
        __builtin_trap();
    }
    return 0;
}
