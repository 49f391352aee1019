/*
 * Measures base64 throughput on 1 MiB of pseudo-random bytes: encoding with the standard alphabet,
 * and decoding with both the standard and the URL-safe alphabets. Each benchmark builds its input
 * once, before its timing loop, so only the encode or decode call is timed. Every benchmark
 * reports the raw 1 MiB per iteration as bytes processed, so the figures compare directly.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/base64.h"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::vector<std::uint8_t> pseudo_random_bytes(std::size_t size) {
    std::vector<std::uint8_t> out(size);
    // A linear congruential step that wraps modulo 2^32 through unsigned overflow; the fixed seed
    // gives the same bytes on every run.
    std::uint32_t state = 0x9E3779B9u;
    for (auto& b : out) {
        state = state * 1664525u + 1013904223u;
        // Only the top byte is kept, because the low bits of such a generator repeat with short
        // periods.
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return out;
}

void BM_Base64EncodeStandard1MiB(benchmark::State& state) {
    const auto bytes = pseudo_random_bytes(kMiB);
    for (auto _ : state) {
        std::string text = tavro::base64::encode(bytes);
        // Passing the data pointer keeps the encoded string from being optimised away.
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Base64EncodeStandard1MiB);

// Throughput counts decoded bytes, so encode and decode figures compare directly.
void BM_Base64DecodeStandard1MiB(benchmark::State& state) {
    // 1 MiB encodes to 4 × ceil(1048576 / 3) = 1398104 characters, built once outside the loop.
    const std::string text = tavro::base64::encode(pseudo_random_bytes(kMiB));
    for (auto _ : state) {
        auto bytes = tavro::base64::decode(text);
        benchmark::DoNotOptimize(bytes->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Base64DecodeStandard1MiB);

void BM_Base64DecodeUrl1MiB(benchmark::State& state) {
    // The URL-safe text must be read back with `decode_url`, the matching alphabet.
    const std::string text = tavro::base64::encode_url(pseudo_random_bytes(kMiB));
    for (auto _ : state) {
        auto bytes = tavro::base64::decode_url(text);
        benchmark::DoNotOptimize(bytes->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Base64DecodeUrl1MiB);

}  // namespace
