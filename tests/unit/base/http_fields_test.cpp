/*
 * Checks the field helpers in three parts. is_value accepts any byte except control characters
 * other than tab, so NUL, CR, LF and DEL fail while high bytes pass. is_name accepts only token
 * characters and refuses the empty name. find returns the first field whose name matches without
 * regard to case.
 */
#include "base/http_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::http_fields {
namespace {

TEST(HttpFields, AValueHoldsNoControlCharacterButTab) {
    struct Case {
        std::string value;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"text/plain; charset=utf-8", true},
        {"a\tb", true},
        {"caf\xC3\xA9", true},  // obs-text
        {"a\rb", false},
        {"a\nb", false},
        {std::string("a\0b", 3), false},
        {"a\x01"
         "b",
         false},
        {"a\x1f", false},
        {"a\x7f", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_value(c.value), c.valid) << testing::PrintToString(c.value);
}

TEST(HttpFields, ANameIsAToken) {
    EXPECT_TRUE(is_name("X-Tavro-File-Name"));
    EXPECT_TRUE(is_name("!#$%&'*+-.^_`|~09az"));
    for (const std::string name : {"", "a b", "a:b", "a\tb", "caf\xC3\xA9", "a\x7f"}) {
        EXPECT_FALSE(is_name(name)) << testing::PrintToString(name);
    }
}

TEST(HttpFields, FindTakesTheFirstFieldOfTheNameInAnyCase) {
    // Both fields match the queried name, so getting "text/plain" rather than "second" shows the
    // first one wins; an empty list yields nullopt.
    const std::vector<Field> fields = {{"Content-Type", "text/plain"}, {"content-type", "second"}};
    EXPECT_EQ(find(fields, "CONTENT-TYPE"), "text/plain");
    EXPECT_EQ(find(fields, "content-length"), std::nullopt);
    EXPECT_EQ(find({}, "a"), std::nullopt);
}

}  // namespace
}  // namespace tavro::http_fields
