/*
 * Checks that GlobPattern::compile yields a matcher whose matches tests the whole label,
 * case-sensitively. A "*" stands for any run of characters, including none. Every other character,
 * "?" included, stands only for itself. An empty pattern fails to compile, while "*" and "**"
 * compile and match the empty label.
 */
#include "config/glob_pattern.h"

#include <gtest/gtest.h>

namespace tavro::config {
namespace {

TEST(GlobPattern, MatchesWholeLabelsCaseSensitively) {
    struct Case {
        std::string_view pattern;
        std::string_view label;
        bool matches;
    };
    // In "a*a" the leading and trailing "a" cannot share one character, so "a" fails and "aa"
    // matches. In "*-x" the pattern must end the label, so a trailing "y" fails.
    const Case cases[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "main2", false},
        {"main", "mai", false},
        {"main", "", false},
        {"doc-*", "doc-", true},
        {"doc-*", "doc-docs-x", true},
        {"doc-*", "doc-sheets-a*b", true},
        {"doc-*", "doc", false},
        {"doc-*", "Doc-x", false},
        {"doc-*", "DOC-x", false},
        {"doc-*", "xdoc-a", false},
        {"*", "", true},
        {"*", "anything", true},
        {"*-x", "a-x", true},
        {"*-x", "a-xy", false},
        {"a*b*c", "abc", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "acb", false},
        {"a*a", "a", false},
        {"a*a", "aa", true},
        {"**", "", true},
        {"a?c", "abc", false},  // "?" is no wildcard
        {"a?c", "a?c", true},
    };
    for (const Case& c : cases) {
        const auto pattern = GlobPattern::compile(c.pattern);
        // ASSERT stops this test before a pattern that failed to compile is dereferenced on the
        // next line.
        ASSERT_TRUE(pattern) << c.pattern;
        EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
    }
}

TEST(GlobPattern, RefusesTheEmptyPattern) {
    EXPECT_FALSE(GlobPattern::compile(""));
}

}  // namespace
}  // namespace tavro::config
