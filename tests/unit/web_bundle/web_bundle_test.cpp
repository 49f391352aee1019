#include "web_bundle/web_bundle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/product_router.h"
#include "config/embedded_config.h"
#include "platform/headless/headless_platform.h"
#include "support/road_fixture.h"
#include "support/syscall_watch.h"
#include "support/temp_dir.h"
#include "web_bundle/web_bundle_commands.h"

namespace tavro::web_bundle {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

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
        headless_ = platform_headless::make_headless_app(
            {.app_data_base = std::move(app_data_base), .downloads = std::nullopt});
    }

    testing::TempDir temp_;
    std::optional<config::ApplicationConfig> config_;
    platform_headless::HeadlessApp headless_;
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
    EXPECT_EQ(bundle->source, (update_source::UpdateSource{"https://example.test/u", "beta"}));
    EXPECT_FALSE(bundle->check_lock.is_locked());
    // The reconciliation ran on the store: removing a marker makes the root.
    EXPECT_TRUE(fs::is_directory(root));
}

TEST_F(InitWebBundle, ShippedSettingsMatchTheDefaults) {
    make_app(temp_.path());
    ASSERT_TRUE(init_web_bundle(*headless_.app, *config_, {.task = std::nullopt}));
    const auto bundle = headless_.app->try_state<WebBundle>();
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->source,
              (update_source::UpdateSource{update_source::default_update_base(), "stable"}));
}

TEST_F(InitWebBundle, FailsWithThePlatformErrorWhenTheDataFolderIsUnknown) {
    make_app(std::nullopt);
    const auto result = init_web_bundle(*headless_.app, *config_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "known folder not configured: application data");
    EXPECT_EQ(headless_.app->try_state<WebBundle>(), nullptr);
}

// A kill in the middle of a deletion leaves a half-deleted folder under the name it was renamed
// to, and one in the middle of a check leaves "staging": the next start clears what the store's
// writers named so, and nothing else.
TEST_F(InitWebBundle, AStartClearsWhatWritersCutShortLeft) {
    make_app(temp_.path());
    const fs::path root = temp_.path() / "inc.qorv.tavro" / "web-bundles";
    testing::write_file(root / "current", "2026.11.18-1");
    testing::write_file(root / "2026.11.18-1" / "index.html", "kept");
    const std::vector<std::string> ours = {
        "2026.11.17-9.removing.partial/assets/app.js", "2026.11.16-2.removing-3.partial/index.html",
        "staging.removing.partial/2026.11.15-1.zip",   "staging/2026.11.19-1.tmp",
        "staging/2026.11.19-1.partial/index.html",
    };
    const std::vector<std::string> theirs = {
        "notes.removing.partial.d/x", "2026.11.14-1.removing-x.partial/x", ".removing.partial/x",
        "x.removing.partial",  // a file, not a folder
    };
    for (const auto& name : ours) testing::write_file(root / name, "cut short");
    for (const auto& name : theirs) testing::write_file(root / name, "kept");

    ASSERT_TRUE(init_web_bundle(*headless_.app, *config_, {.task = std::nullopt}));
    const auto gone = [&] {
        for (const auto& name : ours) {
            if (fs::exists(root / fs::path(name).begin()->string())) return false;
        }
        return true;
    };
    // The deletion runs on the blocking pool; the wait is a safety net only.
    for (int i = 0; i < 1200 && !gone(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& name : ours) {
        EXPECT_FALSE(fs::exists(root / fs::path(name).begin()->string())) << name;
    }
    for (const auto& name : theirs) EXPECT_EQ(testing::read_file(root / name), "kept") << name;
    EXPECT_EQ(testing::read_file(root / "2026.11.18-1" / "index.html"), "kept");
}

// The page's boot confirmation is answered without waiting for the disk: the flush of the store's
// folder that makes it last is handed on, to run where the store's other work runs. The disk
// here holds that flush until the answer has come (or, as a safety net, for a minute).
TEST_F(InitWebBundle, TheBootConfirmationDoesNotWaitForTheDisk) {
    std::string why;
    testing::SyscallWatch* watch = testing::SyscallWatch::instance(why);
    if (watch == nullptr) GTEST_SKIP() << why;
    make_app(temp_.path());
    ASSERT_TRUE(init_web_bundle(*headless_.app, *config_, {.task = std::nullopt}));
    commands::ProductRouter router;
    register_web_bundle_commands(router);
    headless_.app->set_command_handler(make_command_handler(headless_.app, router));
    ASSERT_TRUE(headless_.app->create_window({.label = "main", .url = "app://localhost/"}));
    const fs::path root = temp_.path() / "inc.qorv.tavro" / "web-bundles";
    testing::write_file(root / "2026.11.18-1" / "index.html", "x");
    testing::write_file(root / "current", "2026.11.18-1");
    testing::write_file(root / "probation", "2026.11.18-1");

    std::mutex mutex;
    std::condition_variable changed;
    bool answered = false;
    bool flushed = false;
    bool held_to_the_end = false;  // the flush was held until the answer, not given up on
    watch->set_rule([&](const testing::SyscallEvent& event) {
        if (event.kind != testing::SyscallEvent::Kind::Sync || !event.folder ||
            event.path != root.string()) {
            return 0;
        }
        std::unique_lock lock(mutex);
        held_to_the_end =
            changed.wait_for(lock, std::chrono::seconds(60), [&] { return answered; });
        flushed = true;
        changed.notify_all();
        return 0;
    });
    auto call = headless_.platform->window("main")->headless_webview().page_invoke(
        "web_bundle_booted", platform::JsonPayload{"{}"});
    headless_.platform->loop().run_until([&] { return call->answered(); },
                                         std::chrono::seconds(90));
    ASSERT_TRUE(call->answered());
    EXPECT_EQ(testing::describe_reply(*call->reply()), "ok:true");
    {
        std::unique_lock lock(mutex);
        answered = true;
        changed.notify_all();
        // The flush still comes, after the answer.
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return flushed; });
    }
    watch->set_rule({});
    EXPECT_TRUE(flushed);
    EXPECT_TRUE(held_to_the_end) << "the answer waited for the flush of the store's folder";
    EXPECT_FALSE(fs::exists(root / "probation"));
}

}  // namespace
}  // namespace tavro::web_bundle
