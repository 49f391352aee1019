#include "config/assets/perfect_hash.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_set>

#include "config/assets/siphash.h"

namespace tavro::config {
namespace {

constexpr int kSeedAttempts = 64;

std::uint32_t slot_of(const KeyHashes& h, const Displacement& d, std::uint32_t entry_count) {
    // Unsigned 32-bit arithmetic wraps, which is what the layout relies on.
    const std::uint32_t mixed = d.d1 * h.f1 + d.d2 + h.f2;
    return mixed % entry_count;
}

// splitmix64: a fixed, well-spread sequence of seeds.
std::uint64_t next_seed(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// One attempt with one seed, in three steps:
// 1. hash every key and sort the keys into buckets;
// 2. order the buckets, largest first, as the big ones are the hardest to place;
// 3. find each bucket a displacement pair under which all its keys land in free slots.
// Nothing when some bucket finds no pair that fits.
std::optional<PerfectHashLayout> try_seed(std::span<const std::string_view> keys,
                                          std::uint64_t seed) {
    const auto entry_count = static_cast<std::uint32_t>(keys.size());
    const std::size_t bucket_count = (keys.size() + kKeysPerBucket - 1) / kKeysPerBucket;

    // 1. Hash every key and sort the keys into buckets by g.
    std::vector<KeyHashes> hashes;
    hashes.reserve(keys.size());
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        hashes.push_back(hash_key(keys[i], seed));
        buckets[hashes.back().g % bucket_count].push_back(i);
    }

    // 2. Place the largest buckets first, while the table is still empty.
    std::vector<std::size_t> order(bucket_count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return buckets[a].size() > buckets[b].size();
    });

    constexpr std::size_t kFree = static_cast<std::size_t>(-1);
    PerfectHashLayout layout{seed, std::vector<Displacement>(bucket_count),
                             std::vector<std::size_t>(keys.size(), kFree)};
    // `claimed[s] == attempt` marks a slot taken by the pair being tried, without clearing.
    std::vector<std::uint64_t> claimed(keys.size(), 0);
    std::uint64_t attempt = 0;
    std::vector<std::uint32_t> slots;

    // 3. For each bucket, try pairs (d1, d2) until all its keys land in free, distinct slots.
    for (const std::size_t bucket : order) {
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < entry_count && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < entry_count && !placed; ++d2) {
                ++attempt;
                slots.clear();
                const Displacement pair{d1, d2};
                for (const std::size_t key : buckets[bucket]) {
                    const std::uint32_t slot = slot_of(hashes[key], pair, entry_count);
                    if (layout.key_in_slot[slot] != kFree || claimed[slot] == attempt) break;
                    claimed[slot] = attempt;
                    slots.push_back(slot);
                }
                if (slots.size() != buckets[bucket].size()) continue;
                for (std::size_t i = 0; i < slots.size(); ++i) {
                    layout.key_in_slot[slots[i]] = buckets[bucket][i];
                }
                layout.displacements[bucket] = pair;
                placed = true;
            }
        }
        if (!placed) return std::nullopt;
    }
    return layout;
}

}  // namespace

KeyHashes hash_key(std::string_view key, std::uint64_t seed) {
    const Hash128 h = siphash13_128(SipKey{0, seed}, key);
    return KeyHashes{static_cast<std::uint32_t>(h.low >> 32), static_cast<std::uint32_t>(h.low),
                     static_cast<std::uint32_t>(h.high)};
}

std::optional<std::size_t> slot_for(std::string_view key,
                                    std::span<const Displacement> displacements,
                                    std::size_t entry_count, std::uint64_t seed) {
    // An empty map holds nothing.
    if (displacements.empty() || entry_count == 0) return std::nullopt;
    // Hash the key under the map's seed.
    const KeyHashes h = hash_key(key, seed);
    // Its bucket's displacement pair.
    const Displacement& pair = displacements[h.g % displacements.size()];
    // The slot.
    return slot_of(h, pair, static_cast<std::uint32_t>(entry_count));
}

Result<PerfectHashLayout> place_keys(std::span<const std::string_view> keys) {
    if (keys.size() > UINT32_MAX) return fail("perfect hash: too many keys");
    std::unordered_set<std::string_view> seen;
    for (const std::string_view key : keys) {
        if (!seen.insert(key).second) {
            return fail(with_context("perfect hash", "repeated key " + std::string(key)));
        }
    }
    if (keys.empty()) return PerfectHashLayout{};

    std::uint64_t state = 0x7461767261617373ULL;
    for (int i = 0; i < kSeedAttempts; ++i) {
        if (auto layout = try_seed(keys, next_seed(state))) return std::move(*layout);
    }
    return fail("perfect hash: no seed places these keys");
}

}  // namespace tavro::config
