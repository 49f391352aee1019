/*
 * Checks how the update source is read from a JSON configuration section and turned into a channel
 * URL. update_source keeps a section's "base" and "channel" members only when they are strings
 * under exact keys, takes them verbatim, and falls back member by member to the shipped base and
 * "stable". channel_url joins the two into a folder URL that relative names resolve beneath, and
 * configured_update_source reads the "webBundle" plugin section.
 */
#include "update_source/update_source.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/embedded_config.h"

namespace tavro::update_source {
namespace {

using nlohmann::json;

TEST(UpdateSource, TakesStringMembersAndDefaultsTheRest) {
    const std::string base = default_update_base();
    EXPECT_EQ(base, "https://tavro.im/updates");
    struct Case {
        std::optional<json> section;
        UpdateSource expected;
    };
    // A section that is absent or not an object gives both defaults; a member of another type or
    // null is defaulted alone, while empty and padded strings are kept as given.
    const Case cases[] = {
        {std::nullopt, {base, "stable"}},
        {json("https://x/updates"), {base, "stable"}},
        {json::array({"base", "channel"}), {base, "stable"}},
        {json::object(), {base, "stable"}},
        {json{{"base", 5}, {"channel", "beta"}}, {base, "beta"}},
        {json{{"base", "https://x/u"}, {"channel", nullptr}}, {"https://x/u", "stable"}},
        {json{{"base", ""}, {"channel", ""}}, {"", ""}},
        {json{{"base", " https://x/u/ "}, {"channel", " beta "}}, {" https://x/u/ ", " beta "}},
        {json{{"Base", "https://x/u"}, {"CHANNEL", "beta"}}, {base, "stable"}},
    };
    for (const Case& c : cases) {
        // The dump of the section names the failing case in the test output.
        EXPECT_EQ(update_source(c.section ? &*c.section : nullptr), c.expected)
            << (c.section ? c.section->dump() : "none");
    }
}

TEST(ChannelUrl, JoinsBaseAndChannel) {
    struct Case {
        UpdateSource source;
        std::string expected;
    };
    // Trailing slashes on the base collapse to one and the channel gets its own trailing slash, so
    // an empty channel leaves "//" and a channel containing a slash is kept whole.
    const Case cases[] = {
        {{"https://tavro.im/updates", "stable"}, "https://tavro.im/updates/stable/"},
        {{"https://tavro.im/updates///", "stable"}, "https://tavro.im/updates/stable/"},
        {{"https://tavro.im/updates", ""}, "https://tavro.im/updates//"},
        {{"https://tavro.im/updates", "beta/x"}, "https://tavro.im/updates/beta/x/"},
    };
    for (const Case& c : cases) {
        const auto url = channel_url(c.source);
        ASSERT_TRUE(url.has_value()) << c.source.base << " " << c.source.channel;
        EXPECT_EQ(url->href(), c.expected);
    }
    // The closing slash makes a relative name like "latest.json" resolve inside the channel folder
    // instead of replacing its last path segment.
    const auto shipped = channel_url({default_update_base(), "stable"});
    ASSERT_TRUE(shipped);
    EXPECT_EQ(Url::parse("latest.json", *shipped)->href(),
              "https://tavro.im/updates/stable/latest.json");
    EXPECT_EQ(Url::parse("desktop/latest.json", *shipped)->href(),
              "https://tavro.im/updates/stable/desktop/latest.json");
}

TEST(ChannelUrl, AnEmptyBaseFailsWithTheParserText) {
    // An empty base cannot stand as an absolute URL, so the parser's own error text comes back.
    const auto url = channel_url({"", "stable"});
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), kErrorRelativeWithoutBase);
}

// The web bundle and the shell's self-update both take the source of the configuration through
// this: the "webBundle" section by its exact key, the defaults without it.
TEST(ConfiguredUpdateSource, ReadsTheWebBundleSectionByItsExactKey) {
    auto parsed = config::ApplicationConfig::parse(config::embedded_config().application.text);
    ASSERT_TRUE(parsed) << parsed.error();
    config::ApplicationConfig config = std::move(*parsed);
    EXPECT_EQ(configured_update_source(config), (UpdateSource{default_update_base(), "stable"}));
    config.plugins["webBundle"] = json{{"base", "https://example.test/u"}, {"channel", "beta"}};
    EXPECT_EQ(configured_update_source(config), (UpdateSource{"https://example.test/u", "beta"}));
    config.plugins.erase("webBundle");
    // A key that differs only in case is ignored, giving the defaults again.
    config.plugins["WebBundle"] = json{{"base", "https://example.test/u"}, {"channel", "beta"}};
    EXPECT_EQ(configured_update_source(config), (UpdateSource{default_update_base(), "stable"}));
}

}  // namespace
}  // namespace tavro::update_source
