/*
 * Tests the two base64 forms: the padded standard alphabet (encode, decode) and the unpadded
 * URL-safe alphabet (encode_url, decode_url). Known vectors and a string holding every sextet in
 * order fix both character tables. A seeded random round trip over lengths 0 to 300 checks the
 * output lengths against encoded_size and encoded_size_url. Two tables of refusals pin each
 * decoder's exact error text and offset. A decode returns a result holding bytes or an error
 * string, so tests compare it straight to a byte vector, or read error() after checking has_value.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::base64 {
namespace {

// Gives the byte vector the decoders return, so a decoded result can be compared with the vector's
// text form; empty text gives an empty vector.
std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// One known case: the raw bytes written as text, then their padded standard form and their
// unpadded URL-safe form.
struct Vector {
    std::string_view bytes;
    std::string_view standard;
    std::string_view url;
};

// RFC 4648 section 10, with the unpadded URL-safe form beside each.
constexpr Vector kRfc4648Vectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
};

// Each vector is checked in all four directions. The URL form is the standard form with its
// trailing '=' dropped: "fo" is "Zm8=" padded and "Zm8" unpadded. SCOPED_TRACE prints the input,
// so a failure names its row.
TEST(Base64, EncodesAndDecodesTheRfcVectorsInBothForms) {
    for (const auto& v : kRfc4648Vectors) {
        SCOPED_TRACE(v.bytes);
        EXPECT_EQ(encode(v.bytes), v.standard);
        EXPECT_EQ(encode_url(v.bytes), v.url);
        EXPECT_EQ(decode(v.standard), bytes(v.bytes));
        EXPECT_EQ(decode_url(v.url), bytes(v.bytes));
    }
}

// Every sextet value in order: catches a wrong character anywhere in either alphabet, the last two
// above all.
TEST(Base64, AlphabetsDifferOnlyInTheLastTwoCharacters) {
    // The 62 characters both alphabets share, in sextet order from 0 to 61.
    const std::string_view common =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::string standard = std::string(common) + "+/";
    const std::string url = std::string(common) + "-_";

    // 64 characters are 16 whole groups of four, so they decode to 16 * 3 = 48 bytes with no
    // padding. The first group "ABCD" is four zero sextets, so the first byte is 0x00.
    const auto from_standard = decode(standard);
    ASSERT_TRUE(from_standard.has_value()) << from_standard.error();
    ASSERT_EQ(from_standard->size(), 48u);
    EXPECT_EQ(from_standard->front(), 0x00);
    EXPECT_EQ(from_standard->back(), 0xBF);  // "+/" are 62, 63: (62 & 3) << 6 | 63
    EXPECT_EQ(encode(*from_standard), standard);
    // The URL text differs only in its last two characters yet decodes to the same bytes, which
    // shows '-' and '_' carry 62 and 63.
    EXPECT_EQ(decode_url(url), *from_standard);
    EXPECT_EQ(encode_url(*from_standard), url);

    // Each decoder refuses the other alphabet's last two characters.
    EXPECT_FALSE(decode(url).has_value());
    EXPECT_FALSE(decode_url(standard).has_value());
}

TEST(Base64, RoundTripsEveryLengthUpTo300InBothForms) {
    // A fixed seed gives the same data on every run, so a failing length can be reproduced.
    std::mt19937 random(20240531);
    std::uniform_int_distribution<int> byte(0, 255);
    // Lengths 0 to 300 hit each remainder mod 3 many times, so whole groups and both kinds of
    // short last group are covered.
    for (std::size_t length = 0; length <= 300; ++length) {
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> data(length);
        for (auto& b : data) b = static_cast<std::uint8_t>(byte(random));

        const std::string standard = encode(data);
        EXPECT_EQ(standard.size(), encoded_size(length));
        // Standard output is padded to whole groups of four: 1 byte gives two characters plus
        // "==".
        EXPECT_EQ(standard.size() % 4, 0u);
        EXPECT_EQ(decode(standard), data);

        const std::string url = encode_url(data);
        EXPECT_EQ(url.size(), encoded_size_url(length));
        // URL output carries no '=' at all.
        EXPECT_EQ(url.find('='), std::string::npos);
        EXPECT_EQ(decode_url(url), data);
    }
}

// An input the decoder must refuse, with the exact error text it must give.
struct Refusal {
    std::string_view text;
    std::string_view error;
};

// Offsets count input characters from 0: in "Zm9vY!Fy" the '!' is at offset 5. "Zm9vYmFy\n" is
// reported on its length 9 and not on its newline, while "Zm9vYmF\n" has length 8 and is reported
// on the newline at offset 7. For unused bits, 'h' is sextet 33 = 0b100001: in "Zh==" only its top
// 2 bits are data, so the low 4 bits, 0001, make it non-canonical.
TEST(Base64, StandardDecoderRefusesAllButTheCanonicalText) {
    const Refusal cases[] = {
        // Characters outside the alphabet, whitespace and the URL-safe pair included, in the
        // fast 4-character path and in the last partial group alike.
        {"Zm9vY!Fy", "invalid base64: bad character at offset 5"},
        {"Zm9v YmE", "invalid base64: bad character at offset 4"},
        {"Zm9vYmFy\n", "invalid base64: length 9 is not a multiple of 4"},
        {"Zm9vYmF\n", "invalid base64: bad character at offset 7"},
        {"Zm9vYm-=", "invalid base64: bad character at offset 6"},
        {"Zm9vYm_y", "invalid base64: bad character at offset 6"},
        {std::string_view("Zm9v\0mFy", 8), "invalid base64: bad character at offset 4"},
        {"Zm9v\xc3\xa9mF", "invalid base64: bad character at offset 4"},
        // Length and padding.
        {"Zm9vYg", "invalid base64: length 6 is not a multiple of 4"},
        {"Zm9vY", "invalid base64: length 5 is not a multiple of 4"},
        {"Zm9vY===", "invalid base64: too much padding at offset 5"},
        {"====", "invalid base64: too much padding at offset 0"},
        {"Zg==Zm8=", "invalid base64: padding in the middle at offset 2"},
        {"Zm=v", "invalid base64: padding in the middle at offset 2"},
        {"Z=8=", "invalid base64: padding in the middle at offset 1"},
        // Unused low bits of the last character must be zero.
        {"Zh==", "invalid base64: non-zero unused bits in the last character at offset 1"},
        {"Zm9=", "invalid base64: non-zero unused bits in the last character at offset 2"},
        {"Zm9vYmF=", "invalid base64: non-zero unused bits in the last character at offset 6"},
    };
    // ASSERT_FALSE leaves the test before error() is read from a result that holds a value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = decode(c.text);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
    }
}

// The URL decoder has no multiple-of-4 rule. Only a length with remainder 1 mod 4 is impossible,
// because one lone character holds 6 bits, fewer than a byte. "Zm9vYmFy\t" has length 9, and 9 % 4
// == 1, so the length error is reported rather than the tab. Any '=' at all is refused, whatever
// its count.
TEST(Base64, UrlDecoderRefusesAllButTheCanonicalUnpaddedText) {
    const Refusal cases[] = {
        {"Zm9vY!Fy", "invalid base64url: bad character at offset 5"},
        {"Zm9v+mFy", "invalid base64url: bad character at offset 4"},
        {"Zm9vYm/", "invalid base64url: bad character at offset 6"},
        {" Zm9", "invalid base64url: bad character at offset 0"},
        {"Zm9vYmFy\t", "invalid base64url: length 9 leaves a single character over"},
        {"Zm9vYmE\n", "invalid base64url: bad character at offset 7"},
        // Any padding at all.
        {"Zg==", "invalid base64url: padding is not allowed (offset 2)"},
        {"Zm8=", "invalid base64url: padding is not allowed (offset 3)"},
        {"Zg=", "invalid base64url: padding is not allowed (offset 2)"},
        {"Zm9vYg==", "invalid base64url: padding is not allowed (offset 6)"},
        // Lengths and unused bits.
        {"Z", "invalid base64url: length 1 leaves a single character over"},
        {"Zm9vY", "invalid base64url: length 5 leaves a single character over"},
        {"Zh", "invalid base64url: non-zero unused bits in the last character at offset 1"},
        {"Zm9", "invalid base64url: non-zero unused bits in the last character at offset 2"},
        {"Zm9vYmF", "invalid base64url: non-zero unused bits in the last character at offset 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = decode_url(c.text);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
    }
}

// The last character's unused bits decide canonicity: of the 16 characters that may follow "Z" in
// a 1-byte group only the four with zero low bits decode ("Zg", "Zw", "ZA", "ZQ").
TEST(Base64, ExactlyTheCharactersWithZeroUnusedBitsEndAOneByteGroup) {
    // The URL alphabet in sextet order, so index i is the sextet value.
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    int accepted = 0;
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        const std::string text = std::string("Z") + alphabet[i];
        const bool ok = decode_url(text).has_value();
        // 'Z' gives 6 bits, and one byte needs 2 more, taken from the top of the second sextet.
        // Its low 4 bits are unused and must be zero, which holds exactly for i = 0, 16, 32 and
        // 48.
        EXPECT_EQ(ok, i % 16 == 0) << text;
        accepted += ok ? 1 : 0;
    }
    EXPECT_EQ(accepted, 4);
}

// Empty text decodes to zero bytes and not to an error, in both forms.
TEST(Base64, EmptyTextIsZeroBytesInBothForms) {
    EXPECT_EQ(decode(""), std::vector<std::uint8_t>{});
    EXPECT_EQ(decode_url(""), std::vector<std::uint8_t>{});
}

// 32 bytes are 10 whole groups plus 2 bytes left over. That gives 40 + 4 = 44 characters with one
// '=' in the standard form, and 40 + 3 = 43 in the URL form. 64 bytes are 21 groups plus 1 byte,
// so 84 + 2 = 86 characters. 8 bytes are 2 groups plus 2 bytes, so 8 + 3 = 11 characters.
TEST(Base64, ThirtyTwoBytesHaveTheLengthsKeysAreStoredAs) {
    const std::vector<std::uint8_t> key(32, 0xA5);
    const std::string standard = encode(key);
    EXPECT_EQ(standard.size(), 44u);
    EXPECT_EQ(standard.back(), '=');
    EXPECT_EQ(encode_url(key).size(), 43u);
    EXPECT_EQ(encode_url(std::vector<std::uint8_t>(64)).size(), 86u);
    EXPECT_EQ(encode_url(std::vector<std::uint8_t>(8)).size(), 11u);
}

}  // namespace
}  // namespace tavro::base64
