/*
 * Checks the SipHash functions against published vectors, and checks the perfect-hash placement
 * that uses them. place_keys turns distinct keys into a layout: a seed, one displacement per
 * bucket and the key index held in each slot. slot_for must then map each key back to its slot
 * from that layout.
 */
#include "config/assets/perfect_hash.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <set>
#include <string>

#include "config/assets/siphash.h"

namespace tavro::config {
namespace {

std::vector<std::uint8_t> counting_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    // Fills the bytes with 0, 1, 2 and so on. A std::uint8_t would wrap past 255, but the calls
    // here ask for at most 15 bytes.
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes;
}

// The published SipHash-2-4 vectors (key 00..0f, message 00..len-1) check the rounds, the
// padding and both finalisations that the 1-3 form shares.
TEST(SipHash, MatchesTheReferenceVectors) {
    const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    EXPECT_EQ((siphash64<2, 4>(key, counting_bytes(0))), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ((siphash64<2, 4>(key, counting_bytes(15))), 0xa129ca6149be45e5ULL);

    const Hash128 empty = siphash128<2, 4>(key, counting_bytes(0));
    const std::array<std::uint8_t, 16> expected{0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6,
                                                0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02, 0x93};
    std::array<std::uint8_t, 16> actual{};
    // Each 64-bit half is written least significant byte first, with the low half in bytes 0 to 7,
    // to match the published byte order.
    for (int i = 0; i < 8; ++i) {
        actual[i] = static_cast<std::uint8_t>(empty.low >> (8 * i));
        actual[8 + i] = static_cast<std::uint8_t>(empty.high >> (8 * i));
    }
    EXPECT_EQ(actual, expected);
}

std::vector<std::string> many_keys(std::size_t count) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < count; ++i) {
        // The route number repeats every 37 keys while the file number keeps each key distinct;
        // for example, i = 40 gives /route-3/file-40.js.
        keys.push_back("/route-" + std::to_string(i % 37) + "/file-" + std::to_string(i) + ".js");
    }
    return keys;
}

TEST(PerfectHash, PlacesEveryKeyInASlotOfItsOwn) {
    for (const std::size_t count : {1u, 2u, 5u, 6u, 77u, 700u, 3000u}) {
        const std::vector<std::string> owned = many_keys(count);
        const std::vector<std::string_view> keys(owned.begin(), owned.end());
        const auto layout = place_keys(keys);
        ASSERT_TRUE(layout.has_value()) << count;
        // The bucket count is rounded up, so any remainder of keys adds one more bucket.
        EXPECT_EQ(layout->displacements.size(), (count + kKeysPerBucket - 1) / kKeysPerBucket);
        ASSERT_EQ(layout->key_in_slot.size(), count);
        // As many distinct indices as there are slots means the slots hold each key exactly once.
        EXPECT_EQ(std::set(layout->key_in_slot.begin(), layout->key_in_slot.end()).size(), count);
        for (std::size_t slot = 0; slot < count; ++slot) {
            const std::string_view key = keys[layout->key_in_slot[slot]];
            EXPECT_EQ(slot_for(key, layout->displacements, count, layout->seed), slot) << key;
        }
    }
}

TEST(PerfectHash, SameKeysGiveTheSameLayout) {
    const std::vector<std::string> owned = many_keys(200);
    const std::vector<std::string_view> keys(owned.begin(), owned.end());
    const auto first = place_keys(keys);
    const auto second = place_keys(keys);
    ASSERT_TRUE(first && second);
    // Placement depends only on the keys, so two runs choose the same seed and the same slot
    // order.
    EXPECT_EQ(first->seed, second->seed);
    EXPECT_EQ(first->key_in_slot, second->key_in_slot);
}

TEST(PerfectHash, RefusesARepeatedKey) {
    const std::vector<std::string_view> keys{"/a", "/b", "/a"};
    const auto layout = place_keys(keys);
    ASSERT_FALSE(layout.has_value());
    EXPECT_EQ(layout.error(), "perfect hash: repeated key /a");
}

TEST(PerfectHash, AnEmptyMapHoldsNothing) {
    const auto layout = place_keys({});
    ASSERT_TRUE(layout.has_value());
    EXPECT_TRUE(layout->displacements.empty());
    // With zero slots, a lookup yields no slot.
    EXPECT_EQ(slot_for("/index.html", layout->displacements, 0, layout->seed), std::nullopt);
}

}  // namespace
}  // namespace tavro::config
