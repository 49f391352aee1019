/*
 * Checks that SemanticVersion::parse accepts and rejects texts by semantic-version rules, and that
 * a parsed version prints back exactly through to_string. Every refusal's message starts with the
 * same prefix. Comparison follows standard precedence. Build metadata is ignored by the three-way
 * comparison yet still separates versions under equality.
 */
#include "config/semantic_version.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavro::config {
namespace {

// "18446744073709551615.0.0" has the largest value a 64-bit unsigned component holds; one more is
// refused in the next test.
TEST(SemanticVersion, ParsesAndPrintsValidVersions) {
    for (std::string_view text :
         {"0.1.13", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92",
          "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "18446744073709551615.0.0"}) {
        const auto version = SemanticVersion::parse(text);
        ASSERT_TRUE(version) << text << ": " << version.error();
        EXPECT_EQ(version->to_string(), text);
    }
}

// Among the refused texts are leading zeros in numeric components and numeric pre-release
// identifiers, and empty pre-release or build parts or identifiers. Also refused are an
// underscore, a "v" prefix or leading space, and a major part one past the 64-bit maximum.
TEST(SemanticVersion, RefusesInvalidVersions) {
    for (std::string_view text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-",
                                  "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3-a_b", "v1.2.3",
                                  " 1.2.3", "1.2.-3", "18446744073709551616.0.0", "1.2.3-+x"}) {
        const auto version = SemanticVersion::parse(text);
        EXPECT_FALSE(version) << text;
        // The message is read only when parsing failed, so a wrongly accepted text gives one
        // failure and no call to error() on a value.
        if (!version) {
            EXPECT_TRUE(version.error().starts_with("invalid semantic version `"))
                << version.error();
        }
    }
}

// Components compare as numbers (0.1.9 < 0.1.13, 2.0.0 < 10.0.0), and a pre-release ranks below
// its release. Numeric identifiers compare numerically (beta.2 < beta.11) and rank below
// alphanumeric ones (alpha.1 < alpha.beta). A shorter identifier list ranks below a longer one
// with the same start.
TEST(SemanticVersion, PrecedenceFollowsTheStandardOrder) {
    // Each is lower than the next.
    const std::vector<std::string_view> ordered = {
        "0.1.9",         "0.1.13",           "0.2.0",      "1.0.0-alpha",
        "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",      "2.0.0",
        "10.0.0",
    };
    // Each neighbouring pair is checked in both directions, so both < and > are exercised.
    for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
        const auto lower = SemanticVersion::parse(ordered[i]).value();
        const auto higher = SemanticVersion::parse(ordered[i + 1]).value();
        EXPECT_LT(lower, higher) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(higher, lower) << ordered[i + 1] << " > " << ordered[i];
    }
}

TEST(SemanticVersion, BuildMetadataTakesNoPartInPrecedence) {
    const auto a = SemanticVersion::parse("1.0.0+a").value();
    const auto b = SemanticVersion::parse("1.0.0+b").value();
    // <=> ranks "+a" and "+b" equal while != still tells them apart, so equality includes build
    // metadata though ordering does not.
    EXPECT_TRUE((a <=> b) == 0);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tavro::config
