/*
 * Drives the web bundle's page commands end to end on the headless platform: each test lays out
 * marker files and state.json under the store's root, sends a command from the main window's page,
 * runs the event loop until the reply comes and compares the described reply. The fixture routes
 * the app's command handler through a router holding these commands. It also replaces the
 * relauncher with one that counts starts and can be made to fail, so apply is checked without
 * starting a program.
 */
#include "web_bundle/web_bundle_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/bundle_update_fixture.h"
#include "support/road_fixture.h"
#include "web_bundle/bundle_state.h"
#include "web_bundle/bundle_store.h"

namespace tavro::web_bundle {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// The reply when nothing in the store counts; several cases below whose markers are ignored expect
// exactly this.
constexpr std::string_view kEmptyStatus =
    R"({"installed":null,"pending":null,"last_check":null,"last_error":null,)"
    R"("shell_update_needed":false})";

class WebBundleCommands : public testing::BundleUpdateFixture {
protected:
    void SetUp() override {
        BundleUpdateFixture::SetUp();
        register_web_bundle_commands(router_);
        app_->set_command_handler(make_command_handler(app_, router_));
        bundle_ = make_bundle();
        app_->manage(bundle_);
        // What the assembly's restart would start, and whether it can.
        app_->set_relauncher([this]() -> Status {
            // Every attempt is counted, a failing one too, so a test can tell that apply tried to
            // start the program exactly once.
            ++starts_;
            if (start_failure_) return fail(*start_failure_);
            return {};
        });
    }

    // Returns as soon as the command is sent, without running the loop, so a test can see whether
    // the answer came while the window's thread was inside the call.
    std::shared_ptr<platform_headless::InvokeRecord> invoke(const std::string& command) {
        return platform_->window("main")->headless_webview().page_invoke(
            command, platform::JsonPayload{"{}"});
    }

    std::string call(const std::string& command) {
        auto record = invoke(command);
        platform_->loop().run_until([&] { return record->answered(); }, std::chrono::seconds(20));
        // A reply that does not come within twenty seconds shows as this text, so the comparison
        // fails instead of the test hanging.
        if (!record->answered()) return "unanswered";
        return testing::describe_reply(*record->reply());
    }

    commands::ProductRouter router_;
    std::shared_ptr<WebBundle> bundle_;
    int starts_ = 0;
    std::optional<std::string> start_failure_;
};

TEST_F(WebBundleCommands, StatusOfAnEmptyStoreWritesNothing) {
    EXPECT_EQ(call("web_bundle_status"), "ok:" + std::string(kEmptyStatus));
    EXPECT_FALSE(fs::exists(paths_.root));
}

TEST_F(WebBundleCommands, StatusShowsWhatTheStoreHolds) {
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string expected;
    };
    const fs::path root = paths_.root;
    // Only a pending marker that parses as a version is reported, newer than the built-in one or
    // not. An installed version needs a current marker, its folder with index.html, and a version
    // newer than the built-in one.
    const std::vector<Case> cases{
        {"an active newer bundle, a pending one with a line end",
         [&] {
             write_file(root / "current", "2026.11.18-1\n");
             write_file(root / "2026.11.18-1" / "index.html", "x");
             // The carriage return and line end are trimmed from the marker before it is reported.
             write_file(root / "pending", "2026.11.19-1\r\n");
         },
         R"({"installed":"2026.11.18-1","pending":"2026.11.19-1","last_check":null,)"
         R"("last_error":null,"shell_update_needed":false})"},
        {"an active bundle not newer than the built-in one",
         [&] {
             write_file(root / "current", "2026.11.17-1");
             write_file(root / "2026.11.17-1" / "index.html", "x");
         },
         std::string(kEmptyStatus)},
        {"a current bundle without index.html",
         [&] {
             write_file(root / "current", "2026.11.18-1");
             fs::create_directories(root / "2026.11.18-1");
         },
         std::string(kEmptyStatus)},
        {"a pending marker that is no version", [&] { write_file(root / "pending", "soon"); },
         std::string(kEmptyStatus)},
        {"a pending marker not newer than the built-in one",
         [&] { write_file(root / "pending", "2026.11.01-1"); },
         R"({"installed":null,"pending":"2026.11.01-1","last_check":null,"last_error":null,)"
         R"("shell_update_needed":false})"},
        {"a state.json that is not JSON", [&] { write_file(root / "state.json", "{"); },
         std::string(kEmptyStatus)},
        {"a recorded check",
         [&] {
             // These fields of state.json reach the reply as written; failed_version stays in the
             // file but is not part of the status.
             write_file(root / "state.json",
                        R"({"last_check":"2026-11-20T12:00:00+00:00","last_error":"network: x",)"
                        R"("shell_update_needed":true,"failed_version":"2026.11.18-1"})");
         },
         R"({"installed":null,"pending":null,"last_check":"2026-11-20T12:00:00+00:00",)"
         R"("last_error":"network: x","shell_update_needed":true})"},
    };
    for (const Case& c : cases) {
        fs::remove_all(root);
        c.arrange();
        EXPECT_EQ(call("web_bundle_status"), "ok:" + c.expected) << c.what;
    }
}

TEST_F(WebBundleCommands, BootedEndsAProbation) {
    // Strikes without a probation marker: the confirmation answers false yet still removes the
    // strike count.
    write_file(paths_.root / "strikes", "1");
    EXPECT_EQ(call("web_bundle_booted"), "ok:false");
    EXPECT_FALSE(fs::exists(paths_.root / "strikes"));
    write_file(paths_.root / "current", "2026.11.18-1");
    write_file(paths_.root / "2026.11.18-1" / "index.html", "x");
    write_file(paths_.root / "probation", "2026.11.18-1");
    EXPECT_EQ(call("web_bundle_booted"), "ok:true");
    // The first confirmation consumed the probation, so a second one has nothing to confirm.
    EXPECT_EQ(call("web_bundle_booted"), "ok:false");
}

// The watchdog and the check's record step hold the store's gate across flushes to the disk, which
// a slow disk makes seconds long: the confirmation waits for the gate away from the window's
// thread, and answers once it has it.
TEST_F(WebBundleCommands, BootedWaitsForTheStoresGateOffTheWindowsThread) {
    write_file(paths_.root / "current", "2026.11.18-1");
    write_file(paths_.root / "2026.11.18-1" / "index.html", "x");
    write_file(paths_.root / "probation", "2026.11.18-1");
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
    std::thread watchdog([&] {
        auto hold = bundle_->store_gate.hold();
        std::unique_lock lock(mutex);
        holding = true;
        changed.notify_all();
        // A guard against a hang: a confirmation that holds the window's thread never lets the
        // test release the gate.
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
    });
    {
        std::unique_lock lock(mutex);
        // The command is sent only once the gate is surely held; otherwise it could finish before
        // the hold begins.
        changed.wait(lock, [&] { return holding; });
    }
    auto record = invoke("web_bundle_booted");
    // invoke returned while the gate is still held. A call that waited on the window's thread
    // would only return after the 60-second guard let go, and would then already be answered.
    EXPECT_FALSE(record->answered()) << "the call held the window's thread until the gate was free";
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    watchdog.join();
    // With the gate free, the waiting confirmation finishes and its answer is delivered through
    // the loop.
    platform_->loop().run_until([&] { return record->answered(); }, std::chrono::seconds(20));
    ASSERT_TRUE(record->answered());
    EXPECT_EQ(testing::describe_reply(*record->reply()), "ok:true");
    EXPECT_FALSE(fs::exists(paths_.root / "probation"));
}

TEST_F(WebBundleCommands, CheckNowInstallsAndAnswersTheStatusAfterTheEvent) {
    // The reply is the status read after the install, and the ready event is posted exactly once.
    publish_version("2026.11.18-1");
    EXPECT_EQ(call("web_bundle_check_now"),
              R"(ok:{"installed":null,"pending":"2026.11.18-1",)"
              R"("last_check":"2026-11-20T12:00:00+00:00","last_error":null,)"
              R"("shell_update_needed":false})");
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].event, "web-bundle-ready");
}

TEST_F(WebBundleCommands, CheckNowAnswersAFailureAsTheStatus) {
    // Nothing is published, so the manifest request fails; the command still answers ok, with the
    // failure in last_error.
    EXPECT_EQ(call("web_bundle_check_now"),
              R"(ok:{"installed":null,"pending":null,"last_check":"2026-11-20T12:00:00+00:00",)"
              R"("last_error":"network: https://updates.test/updates/stable/latest.json: HTTP 404 )"
              R"(Not Found","shell_update_needed":false})");
}

TEST_F(WebBundleCommands, ApplyRestartsOnlyForAPendingBundle) {
    // Without a pending marker, and then with one that is no version, apply answers false and asks
    // for no restart.
    EXPECT_EQ(call("web_bundle_apply"), "ok:false");
    write_file(paths_.root / "pending", "not a version");
    EXPECT_EQ(call("web_bundle_apply"), "ok:false");
    EXPECT_FALSE(app_->restart_requested());

    // A pending version is not looked at further: its folder need not even exist.
    write_file(paths_.root / "pending", "2026.11.01-1");
    // A successful apply ends the loop with exit code 0 and never answers the page, so the loop
    // runs until the exit code appears rather than until an answer comes.
    auto record = invoke("web_bundle_apply");
    platform_->loop().run_until([&] { return platform_->loop().exit_code().has_value(); },
                                std::chrono::seconds(20));
    EXPECT_EQ(platform_->loop().exit_code(), 0);
    EXPECT_TRUE(app_->restart_requested());
    EXPECT_EQ(starts_, 1);
    EXPECT_FALSE(record->answered());
    EXPECT_EQ(testing::read_file(paths_.root / "pending"), "2026.11.01-1");
}

// A program that cannot be started again leaves this one running, and the page hears why.
TEST_F(WebBundleCommands, ApplyThatCannotStartTheProgramAnswersWhy) {
    write_file(paths_.root / "pending", "2026.11.18-1");
    start_failure_ = "start /opt/tavro/tavro: No such file or directory";
    // The relauncher's text comes back as the error reply, quoted as a JSON string; no restart is
    // recorded, the loop keeps running and the pending marker stays.
    EXPECT_EQ(call("web_bundle_apply"),
              "error:\"start /opt/tavro/tavro: No such file or directory\"");
    EXPECT_FALSE(app_->restart_requested());
    EXPECT_FALSE(platform_->loop().exit_code().has_value());
    EXPECT_EQ(starts_, 1);
    EXPECT_EQ(read_marker(paths_.root, Marker::Pending), "2026.11.18-1");
}

}  // namespace
}  // namespace tavro::web_bundle
