/*
 * Tests the parsing and ordering of two version formats. Bundle versions are strict: four numbers
 * written as three dotted fields, a dash and a serial. Shell versions are looser: up to three
 * dotted numbers, with the missing ones taken as zero and any tail after the third dropped. Parsed
 * values are compared with ordinary relational operators.
 */
#include "web_bundle/bundle_version.h"

#include <gtest/gtest.h>

#include <string>

namespace tavro::web_bundle {
namespace {

using namespace std::string_literals;

// The parser checks syntax and width only. Month 13 and day 45 pass, and leading zeros are
// dropped, so "2026.011.017-01" yields the same four numbers as "2026.11.17-1". Six digits is the
// widest field that is accepted.
TEST(BundleVersion, ParsesValidTexts) {
    struct Case {
        std::string text;
        BundleVersion expected;
    };
    const Case cases[] = {
        {"2026.11.17-1", {2026, 11, 17, 1}},
        {"0000.00.00-0", {0, 0, 0, 0}},
        {"1.2.3-4", {1, 2, 3, 4}},
        {"999999.999999.999999-999999", {999999, 999999, 999999, 999999}},
        {"2026.13.45-1", {2026, 13, 45, 1}},
        {"2026.011.017-01", {2026, 11, 17, 1}},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_bundle_version(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

// Each text breaks one rule. A text needs exactly three dots then one dash, every field non-empty
// ASCII digits of at most six, and no sign, prefix, whitespace or trailing byte. The s literal
// keeps the final NUL inside the std::string.
TEST(BundleVersion, RefusesTextsOutsideTheSyntax) {
    const std::string cases[] = {
        "",
        "2026.11.17",
        "2026.11-1",
        "2026.11.17.1-1",
        "2026..17-1",
        ".11.17-1",
        "2026.11.-1",
        "2026.11.17-",
        "2026.11.17-1-2",
        "2026.11.17-1234567",
        "1234567.1.1-1",
        "+2026.11.17-1",
        "V2026.11.17-1",
        "2026.11.17-+1",
        "2026-11.17-1",
        " 2026.11.17-1",
        "2026.11.17-1\n",
        "2026.11.17-1 ",
        "2026.1a.17-1",
        "\xef\xbc\x92\xef\xbc\x90.1.1-1",  // full-width digits are not ASCII digits
        "2026.11.17-1\0"s,
    };
    for (const std::string& text : cases) {
        EXPECT_FALSE(parse_bundle_version(text).has_value()) << '"' << text << '"';
    }
}

// Comparison runs numerically from year to serial, so "-10" beats "-9" and month 10 beats month 9,
// unlike text order.
TEST(BundleVersion, OrdersByTheFourNumbers) {
    struct Case {
        const char* newer;
        const char* older;
    };
    const Case cases[] = {
        {"2026.11.17-2", "2026.11.17-1"},  {"2026.11.18-0", "2026.11.17-9"},
        {"2027.1.1-1", "2026.12.31-99"},   {"2026.10.1-1", "2026.9.1-1"},
        {"2026.11.17-10", "2026.11.17-9"}, {"1.0.0-0", "0.999999.999999-999999"},
    };
    for (const Case& c : cases) {
        EXPECT_GT(*parse_bundle_version(c.newer), *parse_bundle_version(c.older))
            << c.newer << " vs " << c.older;
    }
    EXPECT_EQ(*parse_bundle_version("2026.011.017-01"), *parse_bundle_version("2026.11.17-1"));
}

// Anything after the third number is ignored, even a lone dot, and a field may reach
// 18446744073709551615, the largest 64-bit unsigned value.
TEST(ShellVersion, ParsesCoreAndIgnoresSuffixes) {
    struct Case {
        std::string text;
        ShellVersion expected;
    };
    const Case cases[] = {
        {"0.1.13", {0, 1, 13}},
        {"1.2.3-beta.1", {1, 2, 3}},
        {"1.2.3+build.5", {1, 2, 3}},
        {"1", {1, 0, 0}},
        {"1.2", {1, 2, 0}},
        {"1.2.3.4", {1, 2, 3}},
        {"1.2.3.x", {1, 2, 3}},
        {"1.2.3.", {1, 2, 3}},
        {"18446744073709551615.0.1", {18446744073709551615ull, 0, 1}},
        {"01.002.0003", {1, 2, 3}},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_shell_version(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

// An empty field among the first three numbers fails, so "1.2." is refused while "1.2.3." passes;
// one past the 64-bit maximum fails as overflow.
TEST(ShellVersion, RefusesInvalidTexts) {
    const std::string cases[] = {
        "",
        "1..3",
        "1.2.",
        ".1.2",
        "V1.2.3",
        "1.2.x",
        "-1.2.3",
        " 1.2.3",
        "1.2.3 ",
        "+1",
        "1.-2",
        "18446744073709551616",
        "1.18446744073709551616.0",
        "1.2.99999999999999999999",
    };
    for (const std::string& text : cases) {
        EXPECT_FALSE(parse_shell_version(text).has_value()) << '"' << text << '"';
    }
}

TEST(ShellVersion, OrdersNumerically) {
    EXPECT_GT(*parse_shell_version("1.10.0"), *parse_shell_version("1.9.9"));
    EXPECT_GT(*parse_shell_version("2"), *parse_shell_version("1.99.99"));
    // Equal because the "-rc.1" suffix is dropped and the missing patch number counts as 0.
    EXPECT_EQ(*parse_shell_version("1.2"), *parse_shell_version("1.2.0-rc.1"));
}

}  // namespace
}  // namespace tavro::web_bundle
