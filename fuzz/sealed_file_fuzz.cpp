// Fuzzes the opening of sealed session files under a fixed session key. Whatever the bytes, opening
// answers a plaintext or nothing; a plaintext it answers is exactly the file's length less the nonce
// and the tag, and sealing it again under the file's own nonce gives the file back byte for byte
// (nothing the tag does not cover is accepted).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "identity/session_files/sealed_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavro;
    using namespace tavro::identity;
    // The key is fixed so that the seeds sealed under it open and the fuzzer reaches the plaintext.
    std::uint8_t key[kSessionKeySize];
    for (std::size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<std::uint8_t>(i);
    const std::span<const std::uint8_t> image(data, size);
    const auto opened = open_sealed_bytes(key, image);
    if (!opened) return 0;
    if (opened->size() + kSealedFileOverhead != size) __builtin_trap();
    crypto::AesGcmNonce nonce{};
    std::copy_n(image.begin(), nonce.size(), nonce.begin());
    const auto sealed = seal_with_nonce(key, nonce, opened->span());
    if (!sealed || !std::equal(sealed->begin(), sealed->end(), image.begin(), image.end())) {
        __builtin_trap();
    }
    return 0;
}
