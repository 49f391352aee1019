/*
 * Times three crypto library calls, each run over one MiB of constant bytes: a SHA-256 digest, a
 * BLAKE2b-512 digest and an AES-256-GCM seal. Each loop passes its result to DoNotOptimize so the
 * call is not removed. It then reports iterations times one MiB as bytes processed, so the results
 * read as throughput.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "base/crypto.h"

namespace {

// 1 << 20 is 1,048,576 bytes. The same constant sizes both the inputs and the byte counts, so
// changing it changes both together.
constexpr std::size_t kMiB = std::size_t{1} << 20;

void BM_Sha256_1MiB(benchmark::State& state) {
    const std::vector<std::uint8_t> data(kMiB, 0x5C);
    for (auto _ : state) {
        auto digest = tavro::crypto::sha256(data);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Sha256_1MiB);

void BM_Blake2b512_1MiB(benchmark::State& state) {
    const std::vector<std::uint8_t> data(kMiB, 0x5C);
    for (auto _ : state) {
        auto digest = tavro::crypto::blake2b512(data);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Blake2b512_1MiB);

void BM_Aes256GcmSeal1MiB(benchmark::State& state) {
    const std::vector<std::uint8_t> key(tavro::crypto::kAes256KeySize, 0x42);
    const tavro::crypto::AesGcmNonce nonce{};
    // The key, the nonce and the plaintext are built once, outside the timed loop, so only the
    // seal itself is measured.
    const std::vector<std::uint8_t> plaintext(kMiB, 0xA7);
    for (auto _ : state) {
        auto sealed = tavro::crypto::aes256_gcm_seal(key, nonce, plaintext, {});
        benchmark::DoNotOptimize(sealed->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Aes256GcmSeal1MiB);

}  // namespace
