/*
 * Tests the UTF-8 helpers in base/text: lossy repair and validation of byte strings, encoding and
 * decoding single code points, Unicode white-space trimming, counting and cutting by code point,
 * percent decoding, and ASCII-only case comparison. Each test feeds fixed inputs and compares the
 * exact bytes or values returned.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tavro::text {
namespace {

struct LossyCase {
    std::string input;
    std::string expected;
};

// Each maximal subpart of an ill-formed sequence becomes exactly one U+FFFD.
TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
    // The bytes of one replacement character, so an expected r + r means two replacements, one for
    // each maximal subpart.
    const std::string r = "\xEF\xBF\xBD";
    const LossyCase cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xFF", r},
        {"a\x80z", "a" + r + "z"},
        {"\xC3", r},      // truncated two-byte sequence
        {"\xE2\x82", r},  // truncated three-byte sequence: one subpart
        {"\xE2\x82z", r + "z"},
        {"\xF0\x9F\x98", r},                  // truncated four-byte sequence
        {"\xC0\xAF", r + r},                  // overlong lead is never valid
        {"\xE0\x80\xAF", r + r + r},          // overlong three-byte form
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xF5\x80", r + r},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.input), c.expected) << "input bytes: " << c.input.size();
        // Validity is checked against repair: an input counts as valid exactly when utf8_lossy
        // returns it unchanged, so this one table drives both functions.
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
    }
}

TEST(Utf8, AppendEncodesScalarsAndReplacesTheRest) {
    std::string out;
    for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(out, cp);
    EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    std::string bad;
    append_utf8(bad, 0xD800);
    append_utf8(bad, 0x110000);
    EXPECT_EQ(bad, "\xEF\xBF\xBD\xEF\xBF\xBD");

    // Decoding walks by byte offset: after 'A' (one byte) and the next code point (two bytes), pos
    // stands at 3.
    std::size_t pos = 0;
    std::string_view view = out;
    EXPECT_EQ(next_code_point(view, pos), U'A');
    EXPECT_EQ(next_code_point(view, pos), U'\u00E9');
    EXPECT_EQ(pos, 3u);
    // On a stray continuation byte the decoder gives nullopt and leaves the offset where it was,
    // so a caller must step past the bad byte itself.
    std::size_t at_bad = 0;
    EXPECT_EQ(next_code_point("\x80", at_bad), std::nullopt);
    EXPECT_EQ(at_bad, 0u);
}

TEST(WhiteSpace, TrimsTheFullUnicodeSet) {
    struct Case {
        std::string input;
        std::string expected;
    } const cases[] = {
        {"  1.2.3\n", "1.2.3"},
        {"\t\v\f\r 1.2.3", "1.2.3"},
        {"\xC2\x85\xC2\xA0"
         "1.2.3"
         "\xE1\x9A\x80",
         "1.2.3"},                           // U+0085, U+00A0, U+1680
        {"\xE2\x80\x80x\xE2\x80\x8A", "x"},  // U+2000 .. U+200A
        {"\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "x"},
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // a BOM is not white space
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // nor is U+200B
        {"a b", "a b"},
        {" \xE3\x80\x80 ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.input), c.expected) << c.input;
    EXPECT_FALSE(is_white_space(U'\u180E'));
}

TEST(CodePoints, CountAndCutByScalarValue) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
    // Five scalars spread over 1 + 2 + 3 + 4 + 1 = 11 bytes. Cutting counts scalars, not bytes,
    // and never splits one. A count past the end returns the whole text.
    EXPECT_EQ(code_point_count(text), 5u);
    EXPECT_EQ(first_code_points(text, 0), "");
    EXPECT_EQ(first_code_points(text, 2), "a\xC3\xA9");
    EXPECT_EQ(first_code_points(text, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(first_code_points(text, 9), text);
}

TEST(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
    const std::pair<std::string, std::string> cases[] = {
        {"a%20b", "a b"}, {"%41%42", "AB"}, {"%zz", "%zz"},
        {"%4", "%4"},     {"%", "%"},       {"100%", "100%"},
        {"%%41", "%A"},   {"%ff", "\xFF"},  {"%00", std::string(1, '\0')},
        {"+", "+"},
    };
    // In "%%41" the first percent is followed by a non-hex character and is kept, then %41 decodes
    // to A. A plus sign is never turned into a space.
    for (const auto& [input, expected] : cases) EXPECT_EQ(percent_decode(input), expected) << input;
}

TEST(AsciiCase, ComparesOnlyAsciiLettersWithoutCase) {
    EXPECT_TRUE(equals_ignoring_ascii_case("Tavro-Request", "tavro-request"));
    EXPECT_TRUE(equals_ignoring_ascii_case("%2E", "%2e"));
    EXPECT_TRUE(equals_ignoring_ascii_case("", ""));
    EXPECT_FALSE(equals_ignoring_ascii_case("tavro", "tavr"));
    EXPECT_FALSE(
        equals_ignoring_ascii_case("\xC3\xA9", "\xC3\x89"));  // no case folding beyond ASCII
    EXPECT_FALSE(equals_ignoring_ascii_case("a-b", "a_b"));
}

}  // namespace
}  // namespace tavro::text
