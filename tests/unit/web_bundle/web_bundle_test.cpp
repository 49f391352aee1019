#include "web_bundle/web_bundle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/embedded_config.h"
#include "platform/headless/headless_platform.h"
#include "support/temp_dir.h"

namespace tavro::web_bundle {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(UpdateSource, TakesStringMembersAndDefaultsTheRest) {
    const std::string base = default_update_base();
    EXPECT_EQ(base, "https://tavro.im/updates");
    struct Case {
        std::optional<json> section;
        UpdateSource expected;
    };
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
        EXPECT_EQ(update_source(c.section ? &*c.section : nullptr), c.expected)
            << (c.section ? c.section->dump() : "none");
    }
}

TEST(ChannelUrl, JoinsBaseAndChannel) {
    struct Case {
        UpdateSource source;
        std::string expected;
    };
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
    const auto shipped = channel_url({default_update_base(), "stable"});
    ASSERT_TRUE(shipped);
    EXPECT_EQ(Url::parse("latest.json", *shipped)->href(),
              "https://tavro.im/updates/stable/latest.json");
    EXPECT_EQ(Url::parse("desktop/latest.json", *shipped)->href(),
              "https://tavro.im/updates/stable/desktop/latest.json");
}

TEST(ChannelUrl, AnEmptyBaseFailsWithTheParserText) {
    const auto url = channel_url({"", "stable"});
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), kErrorRelativeWithoutBase);
}

class InitWebBundle : public ::testing::Test {
protected:
    void SetUp() override {
        auto parsed = config::ApplicationConfig::parse(config::embedded_config().application.text);
        ASSERT_TRUE(parsed) << parsed.error();
        config_.emplace(std::move(*parsed));
    }
    void TearDown() override {
        if (headless_.app) headless_.app->shutdown();
    }
    void make_app(std::optional<fs::path> app_data_base) {
        headless_ = headless::make_headless_app(
            {.app_data_base = std::move(app_data_base), .downloads = std::nullopt});
    }

    testing::TempDir temp_;
    std::optional<config::ApplicationConfig> config_;
    headless::HeadlessApp headless_;
};

TEST_F(InitWebBundle, RegistersTheStateUnderTheDataFolder) {
    make_app(temp_.path());
    config_->plugins["webBundle"] = json{{"base", "https://example.test/u"}, {"channel", "beta"}};

    // The reconciliation and the task it hands the bundle on probation to are the task's tests'
    // (web_bundle_task_test.cpp, SetUpPromotesAndWatches).
    ASSERT_TRUE(init_web_bundle(*headless_.app, *config_, {.task = std::nullopt}));

    const auto bundle = headless_.app->try_state<WebBundle>();
    ASSERT_NE(bundle, nullptr);
    const fs::path root = temp_.path() / "inc.qorv.tavro" / "web-bundles";
    EXPECT_EQ(bundle->paths.root, root);
    EXPECT_EQ(bundle->paths.baked_version, "2026.11.17-1");
    EXPECT_EQ(bundle->paths.max_unpacked_total, 629'145'600u);
    EXPECT_EQ(bundle->paths.max_unpacked_entry, 104'857'600u);
    EXPECT_EQ(bundle->source, (UpdateSource{"https://example.test/u", "beta"}));
    EXPECT_FALSE(bundle->check_lock.is_locked());
    // The reconciliation ran on the store: removing a marker makes the root.
    EXPECT_TRUE(fs::is_directory(root));
}

TEST_F(InitWebBundle, ShippedSettingsMatchTheDefaults) {
    make_app(temp_.path());
    ASSERT_TRUE(init_web_bundle(*headless_.app, *config_, {.task = std::nullopt}));
    const auto bundle = headless_.app->try_state<WebBundle>();
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->source, (UpdateSource{default_update_base(), "stable"}));
}

TEST_F(InitWebBundle, FailsWithThePlatformErrorWhenTheDataFolderIsUnknown) {
    make_app(std::nullopt);
    const auto result = init_web_bundle(*headless_.app, *config_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "known folder not configured: application data");
    EXPECT_EQ(headless_.app->try_state<WebBundle>(), nullptr);
}

}  // namespace
}  // namespace tavro::web_bundle
