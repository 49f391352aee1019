/*
 * Checks the scan that finds inline script bodies in an HTML page, and the CSP hash source made
 * from each body, using named, parameterised page cases.
 */
#include "config/assets/script_hashes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavro::config {
namespace {

using ::testing::ElementsAreArray;

struct ScanCase {
    const char* name;
    std::string page;
    std::vector<std::string> bodies;
};

class InlineScriptScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(InlineScriptScan, FindsTheBodiesInDocumentOrder) {
    // ElementsAreArray checks both count and order, so a dropped or reordered body fails.
    EXPECT_THAT(inline_script_bodies(GetParam().page), ElementsAreArray(GetParam().bodies));
}

// A script yields nothing if its tag contains src anywhere, in any case, or if its body is empty
// or never closed. Other bodies keep their bytes, except that an ill-formed byte becomes the UTF-8
// replacement character.
INSTANTIATE_TEST_SUITE_P(
    Pages, InlineScriptScan,
    ::testing::Values(
        ScanCase{"plain", "<p>a</p><script>let a = 1;</script>", {"let a = 1;"}},
        ScanCase{"src_and_empty_only", R"(<script src="/a.js"></script><script></script>)", {}},
        ScanCase{"upper_case_tags", "<SCRIPT>x</SCRIPT>", {"x"}},
        ScanCase{"mixed_case_src", R"(<script SRC="/a.js">x</script>)", {}},
        ScanCase{"leading_line_break_kept", "<script>\nx \n</script>", {"\nx \n"}},
        ScanCase{"attributes", R"(<script type="module" id=boot>go()</script>)", {"go()"}},
        ScanCase{"identical_bodies_both_kept", "<script>a</script><script>a</script>", {"a", "a"}},
        ScanCase{"src_anywhere_in_tag_counts", R"(<script data-src="x">y</script>)", {}},
        ScanCase{"unclosed", "<script>never closed", {}}, ScanCase{"no_tag_end", "<script", {}},
        ScanCase{
            "ill_formed_utf8_read_as_replacement", "<script>a\xff</script>", {"a\xef\xbf\xbd"}},
        ScanCase{"case_of_body_kept", "<script>Alert('X')</script>", {"Alert('X')"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScriptHashSource, IsTheStandardBase64OfTheDigestInQuotes) {
    // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.
    const auto source = script_hash_source(std::string_view("abc"));
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(*source, "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    // Two quotes, the seven characters of sha256- and 44 characters of Base64 for the 32-byte
    // digest make 53.
    EXPECT_EQ(source->size(), 53u);

    const auto page = inline_script_hash_sources("<script src=x></script><script>abc</script>");
    ASSERT_TRUE(page.has_value());
    // The src script is skipped, leaving one source that equals the direct hash.
    EXPECT_THAT(*page, ElementsAreArray({*source}));
}

}  // namespace
}  // namespace tavro::config
