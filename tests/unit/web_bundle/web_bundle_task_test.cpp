/*
 * Runs the background web bundle task against the fixture's update server on a millisecond
 * schedule and checks what it does to the store. Without probation it only repeats checks. With a
 * version on probation, a first unconfirmed boot window adds a strike, and a later one rolls back,
 * prints a line and reloads the main window. Progress is read from the server's request log, the
 * captured diagnostic lines and the main webview's platform log.
 */
#include "web_bundle/web_bundle_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "config/embedded_config.h"
#include "support/bundle_update_fixture.h"
#include "support/captured_diag_lines.h"
#include "web_bundle/bundle_state.h"
#include "web_bundle/bundle_store.h"
#include "web_bundle/probation.h"

namespace tavro::web_bundle {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
using namespace std::chrono_literals;

// The manifest address every check requests; each occurrence in the server log is one check.
const std::string kManifestUrl = "https://updates.test/updates/stable/latest.json";

class WebBundleTask : public testing::BundleUpdateFixture {
protected:
    void SetUp() override {
        BundleUpdateFixture::SetUp();
        bundle_ = make_bundle();
        app_->manage(bundle_);
    }

    // Spawns the task with the given version on probation, or with none; the value spawn_task
    // returns is not kept.
    void start(std::optional<std::string> probation) {
        (void)app_->spawn_task("web-bundle",
                               run_web_bundle_task(app_, bundle_, std::move(probation), kSchedule));
    }

    // Runs the loop until the server has seen `count` manifest requests.
    bool wait_for_checks(std::size_t count) {
        // Recounts the manifest requests on each loop turn, giving up after twenty seconds.
        return platform_->loop().run_until(
            [&] {
                const auto log = server_->logged();
                return static_cast<std::size_t>(std::count(log.begin(), log.end(), kManifestUrl)) >=
                       count;
            },
            20s);
    }

    std::vector<std::string> lines() { return captured_.lines(); }

    std::size_t reloads() { return platform_->log().entries_for("webview:main").size(); }

    // Makes version installed, active and on probation, with the given strike count.
    void on_probation(const std::string& version, const std::string& strikes) {
        write_file(paths_.root / version / "index.html", "<p>" + version + "</p>");
        write_file(paths_.root / "current", version);
        write_file(paths_.root / "probation", version);
        write_file(paths_.root / "strikes", strikes);
    }

    // Boot window of 30 ms, a first check 10 ms in and later checks 50 ms apart, so three checks
    // take on the order of 110 ms.
    static constexpr TaskSchedule kSchedule{
        .boot_window = 30ms, .first_delay = 10ms, .check_interval = 50ms};

    testing::CapturedDiagLines captured_;
    std::shared_ptr<WebBundle> bundle_;
};

TEST_F(WebBundleTask, WithoutProbationItOnlyChecksAgainAndAgain) {
    // The published version is the built-in one, so each check succeeds, installs nothing and
    // prints nothing.
    publish_version("2026.11.17-1");
    start(std::nullopt);
    ASSERT_TRUE(wait_for_checks(3));
    EXPECT_EQ(lines(), std::vector<std::string>{});
    EXPECT_EQ(reloads(), 0u);
}

TEST_F(WebBundleTask, FailingChecksDoNotStopIt) {
    start(std::nullopt);
    // Nothing is published, so each check fails with a printed line, yet the task still reaches a
    // third request.
    ASSERT_TRUE(wait_for_checks(3));
    const auto printed = lines();
    ASSERT_GE(printed.size(), 2u);
    EXPECT_EQ(printed[0],
              "[web-bundle] check failed: network: " + kManifestUrl + ": HTTP 404 Not Found\n");
}

TEST_F(WebBundleTask, AFirstUnconfirmedWindowCountsAStrike) {
    on_probation("2026.11.18-1", "0");
    publish_version("2026.11.17-1");
    start("2026.11.18-1");
    ASSERT_TRUE(wait_for_checks(1));
    // A strike count of 0 becomes 1, the bundle stays current and nothing is printed or reloaded.
    EXPECT_EQ(testing::read_file(paths_.root / "strikes"), "1");
    EXPECT_EQ(read_marker(paths_.root, Marker::Current), "2026.11.18-1");
    EXPECT_EQ(lines(), std::vector<std::string>{});
    EXPECT_EQ(reloads(), 0u);
}

TEST_F(WebBundleTask, ASecondUnconfirmedWindowRollsBackAndReloads) {
    on_probation("2026.11.18-1", "1");
    // The rolled-back version is also the published one, so the first check after the rollback
    // rejects it.
    publish_version("2026.11.18-1");
    start("2026.11.18-1");
    ASSERT_TRUE(wait_for_checks(1));
    platform_->loop().run_until([&] { return lines().size() >= 2; }, 20s);
    const auto printed = lines();
    ASSERT_GE(printed.size(), 2u);
    EXPECT_EQ(printed[0], "[web-bundle] 2026.11.18-1 did not boot; reverted\n");
    // The first check refuses the version that just failed.
    EXPECT_EQ(printed[1], "[web-bundle] check failed: bundle 2026.11.18-1 failed to boot before\n");
    EXPECT_EQ(reloads(), 1u);
    EXPECT_EQ(active_version(paths_), std::nullopt);
}

TEST_F(WebBundleTask, AConfirmedBootIsLeftAlone) {
    on_probation("2026.11.18-1", "1");
    // Confirming before the task starts removes the probation, so its boot window passes without a
    // strike or a rollback.
    ASSERT_TRUE(confirm_boot(paths_, bundle_->store_gate));
    publish_version("2026.11.17-1");
    start("2026.11.18-1");
    ASSERT_TRUE(wait_for_checks(1));
    EXPECT_EQ(lines(), std::vector<std::string>{});
    EXPECT_EQ(reloads(), 0u);
    EXPECT_EQ(active_version(paths_), "2026.11.18-1");
}

TEST_F(WebBundleTask, ARollbackWithoutAMainWindowStillSaysSo) {
    // With the main window closed there is nothing to reload, yet the rollback is still reported.
    platform_->window("main")->user_close();
    platform_->loop().run_until_idle();
    on_probation("2026.11.18-1", "1");
    publish_version("2026.11.17-1");
    start("2026.11.18-1");
    ASSERT_TRUE(wait_for_checks(1));
    platform_->loop().run_until([&] { return !lines().empty(); }, 20s);
    ASSERT_FALSE(lines().empty());
    EXPECT_EQ(lines()[0], "[web-bundle] 2026.11.18-1 did not boot; reverted\n");
}

// The set-up of the program: the reconciliation promotes the pending bundle before the state is
// registered, and the task it starts watches that bundle.
TEST_F(WebBundleTask, SetUpPromotesAndWatches) {
    auto headless = platform_headless::make_headless_app([&] {
        platform_headless::HeadlessOptions options;
        options.app_data_base = dir_.path() / "second";
        return options;
    }());
    const fs::path root = dir_.path() / "second" / "inc.qorv.tavro" / "web-bundles";
    write_file(root / "2026.11.18-1" / "index.html", "x");
    write_file(root / "pending", "2026.11.18-1");
    auto config = config::ApplicationConfig::parse(config::embedded_config().application.text);
    ASSERT_TRUE(config);
    ASSERT_TRUE(init_web_bundle(*headless.app, *config, {.check = settings(), .task = kSchedule}));
    EXPECT_EQ(read_marker(root, Marker::Probation), "2026.11.18-1");
    EXPECT_EQ(headless.app->try_state<WebBundle>()->check.shell_version, "0.1.13");
    // Strikes appear only once the started task's boot window has passed without a confirmation.
    headless.platform->loop().run_until([&] { return fs::exists(root / "strikes"); }, 20s);
    EXPECT_EQ(testing::read_file(root / "strikes"), "1");
    headless.app->shutdown();
}

}  // namespace
}  // namespace tavro::web_bundle
