// The perfect hash behind the asset table's maps (hash and displace): the table's build step places
// every key in a slot of its own, and a lookup then costs one hash, two divisions and one key
// comparison, with nothing allocated.
//
// A key's hash is SipHash-1-3-128 of its bytes under the key words (0, seed). From the lower half
// come g (its upper 32 bits) and f1 (its lower 32 bits), from the upper half f2 (its lower 32
// bits). The key's bucket is g modulo the number of displacement pairs, and with that bucket's pair
// (d1, d2) its slot is (d1 * f1 + d2 + f2) modulo the number of entries, in wrapping 32-bit
// arithmetic.
//
// `place_keys` runs at build time (the generator, tests, benchmarks); `slot_for` at run time. Both
// are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "config/assets/asset_table.h"

namespace tavro::config {

struct KeyHashes {
    std::uint32_t g = 0;
    std::uint32_t f1 = 0;
    std::uint32_t f2 = 0;
};

[[nodiscard]] KeyHashes hash_key(std::string_view key, std::uint64_t seed);

// The only slot where `key` can stand; nothing for an empty map. The caller compares the key there.
[[nodiscard]] std::optional<std::size_t> slot_for(std::string_view key,
                                                  std::span<const Displacement> displacements,
                                                  std::size_t entry_count, std::uint64_t seed);

// Where each key goes: `key_in_slot[s]` is the index (into the given keys) of the key in slot s.
struct PerfectHashLayout {
    std::uint64_t seed = 0;
    std::vector<Displacement> displacements;
    std::vector<std::size_t> key_in_slot;
};

// About five keys share a displacement pair; fewer pairs make the table smaller, more make it
// faster to build.
inline constexpr std::size_t kKeysPerBucket = 5;

// Places distinct keys. Seeds are drawn from a fixed sequence, so the same keys always give the
// same layout (reproducible builds). Fails on a repeated key, or when no tried seed works (which,
// for distinct keys, does not happen in practice).
[[nodiscard]] Result<PerfectHashLayout> place_keys(std::span<const std::string_view> keys);

}  // namespace tavro::config
