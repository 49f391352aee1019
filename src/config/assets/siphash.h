// SipHash with a chosen number of compression and finalisation rounds, in its 64-bit and 128-bit
// output forms. The asset table hashes its keys with SipHash-1-3-128 (fast, and good enough for a
// table whose keys are fixed at build time); the round counts are template parameters so that the
// implementation can be checked against the published SipHash-2-4 vectors.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tavro::config {

struct SipKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// The two 64-bit halves of a 128-bit result, as the algorithm produces them (first the lower).
struct Hash128 {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
};

template <int CompressionRounds, int FinalRounds>
[[nodiscard]] std::uint64_t siphash64(const SipKey& key, std::span<const std::uint8_t> bytes);

template <int CompressionRounds, int FinalRounds>
[[nodiscard]] Hash128 siphash128(const SipKey& key, std::span<const std::uint8_t> bytes);

[[nodiscard]] inline Hash128 siphash13_128(const SipKey& key, std::string_view bytes) {
    return siphash128<1, 3>(key,
                            {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

extern template std::uint64_t siphash64<2, 4>(const SipKey&, std::span<const std::uint8_t>);
extern template Hash128 siphash128<2, 4>(const SipKey&, std::span<const std::uint8_t>);
extern template Hash128 siphash128<1, 3>(const SipKey&, std::span<const std::uint8_t>);

}  // namespace tavro::config
