/*
 * Implements SipHash over a four-word state. `absorb` keys the state, feeds each whole 8-byte
 * little-endian word and then a last word that carries the length. The 64-bit and 128-bit entry
 * points then xor in different markers, run the finalisation rounds and fold the state. For the
 * 128-bit form they fold twice.
 */
#include "config/assets/siphash.h"

#include <bit>
#include <cstddef>

namespace tavro::config {
namespace {

struct State {
    std::uint64_t v0, v1, v2, v3;

    // One round mixes the words in pairs with add, rotate and xor; `rounds` repeats it for the
    // template's round count.
    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void rounds(int count) {
        for (int i = 0; i < count; ++i) round();
    }

    [[nodiscard]] std::uint64_t fold() const { return v0 ^ v1 ^ v2 ^ v3; }
};

std::uint64_t load_le(const std::uint8_t* p, std::size_t count) {
    std::uint64_t word = 0;
    // Byte i goes to bits 8i, so the result is the same on any host. A count below 8 leaves the
    // upper bytes zero, which the tail word needs.
    for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t{p[i]} << (8 * i);
    return word;
}

enum class Width { Bits64, Bits128 };

// Initialisation and compression, up to and including the block that carries the length.
template <int CompressionRounds>
State absorb(const SipKey& key, std::span<const std::uint8_t> bytes, Width width) {
    State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
            key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
    // The 128-bit form marks v1 with 0xee, so its output differs from the 64-bit form under the
    // same key.
    if (width == Width::Bits128) s.v1 ^= 0xee;

    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        const std::uint64_t m = load_le(bytes.data() + i, 8);
        s.v3 ^= m;
        s.rounds(CompressionRounds);
        s.v0 ^= m;
    }
    // Shifting by 56 keeps only the length modulo 256 in the top byte: 300 bytes give whole = 296,
    // four tail bytes below, and 44 on top.
    const std::uint64_t last =
        (std::uint64_t{bytes.size()} << 56) | load_le(bytes.data() + whole, bytes.size() - whole);
    s.v3 ^= last;
    s.rounds(CompressionRounds);
    s.v0 ^= last;
    return s;
}

}  // namespace

template <int CompressionRounds, int FinalRounds>
std::uint64_t siphash64(const SipKey& key, std::span<const std::uint8_t> bytes) {
    State s = absorb<CompressionRounds>(key, bytes, Width::Bits64);
    s.v2 ^= 0xff;
    s.rounds(FinalRounds);
    return s.fold();
}

template <int CompressionRounds, int FinalRounds>
Hash128 siphash128(const SipKey& key, std::span<const std::uint8_t> bytes) {
    State s = absorb<CompressionRounds>(key, bytes, Width::Bits128);
    s.v2 ^= 0xee;
    s.rounds(FinalRounds);
    Hash128 out;
    out.low = s.fold();
    // The upper half needs a second finalisation, marked by 0xdd in v1, run on the state left
    // after the lower half.
    s.v1 ^= 0xdd;
    s.rounds(FinalRounds);
    out.high = s.fold();
    return out;
}

// Only these three round combinations are compiled; the header declares them extern.
template std::uint64_t siphash64<2, 4>(const SipKey&, std::span<const std::uint8_t>);
template Hash128 siphash128<2, 4>(const SipKey&, std::span<const std::uint8_t>);
template Hash128 siphash128<1, 3>(const SipKey&, std::span<const std::uint8_t>);

}  // namespace tavro::config
