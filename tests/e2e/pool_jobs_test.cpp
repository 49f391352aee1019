// The program's end at every moment of the work the GTK backend hands to GIO's pool, whose threads
// nothing joins: a long answer being made ready, a download being written and a reveal's look at
// its file, while a raw call's body is still coming in pieces. Each job is held at one moment
// (before its work, or after it with its result not yet back) while the program ends (its loop,
// windows, App and platform all gone), then let go; it must touch nothing that ended
// (AddressSanitizer watches), and the test waits until every job has let go of what it held. A real
// WebKit page makes the calls and the download. Needs a display and a session bus
// (scripts/with-desktop-session.sh); skipped without them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "base/json_writer.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/pool_work.h"
#include "runtime/app.h"
#include "support/temp_dir.h"

namespace tavro::platform_gtk {
namespace {

using namespace std::chrono_literals;

// Safety nets of minutes, never the verdict: each wait ends on the event it waits for.
constexpr auto kPatience = 4min;

// The jobs the test waits to hold, by the names the backend gives them.
const std::set<std::string> kJobs = {"answer", "download", "reveal"};

enum class Moment { BeforeTheirWork, AfterTheirWork };

// Holds each job at the moment, until released; counts the jobs that have let go of everything.
class HoldAtMoment final : public PoolJobWatch {
public:
    explicit HoldAtMoment(Moment moment) : moment_(moment) { watch_pool_jobs(this); }
    ~HoldAtMoment() override { watch_pool_jobs(nullptr); }

    void before_work(std::string_view job) override { hold(Moment::BeforeTheirWork, job); }
    void after_work(std::string_view job) override { hold(Moment::AfterTheirWork, job); }
    void over(std::string_view) override {
        std::lock_guard lock(mutex_);
        ++over_;
        changed_.notify_all();
    }

    [[nodiscard]] bool all_held() {
        std::lock_guard lock(mutex_);
        return std::includes(held_.begin(), held_.end(), kJobs.begin(), kJobs.end());
    }
    // Lets every job go on, and waits until each one held has let go of what it held.
    bool release_and_wait() {
        std::unique_lock lock(mutex_);
        released_ = true;
        changed_.notify_all();
        return changed_.wait_for(lock, kPatience, [this] { return over_ >= holds_; });
    }

private:
    void hold(Moment here, std::string_view job) {
        std::unique_lock lock(mutex_);
        if (here != moment_ || released_) return;
        held_.emplace(job);
        ++holds_;
        changed_.notify_all();
        changed_.wait_for(lock, kPatience, [this] { return released_; });
    }

    const Moment moment_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::multiset<std::string> held_;
    std::size_t holds_ = 0;
    std::size_t over_ = 0;
    bool released_ = false;
};

// The page: a long answer, a raw call with a body that no one reads, and a download of the
// program's own scheme.
constexpr std::string_view kPage = R"(<!doctype html><body><script>
    const bridge = window.__TAVRO__;
    bridge.invoke("long_answer", {});
    bridge.invoke("with_body", {}, { body: new Uint8Array(16 << 20) });
    const link = document.createElement("a");
    link.href = "/file.bin";
    link.download = "file.bin";
    document.body.appendChild(link);
    link.click();
  </script></body>)";

class PoolJobsAtTheEnd : public ::testing::TestWithParam<Moment> {
protected:
    void SetUp() override {
        // Each test runs in a process of its own, so the variables need no restoring.
        ::setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (folder_ / "cache").c_str(), 1);
        auto platform = GtkPlatform::create({});
        if (!platform) GTEST_SKIP() << "no desktop session: " << platform.error();
        app_ = App::create(std::move(*platform), {});
    }
    void TearDown() override {
        if (app_) app_->shutdown();
    }

    testing::TempDir temp_;
    const std::filesystem::path folder_ = temp_.path();
    AppHandle app_;
};

TEST_P(PoolJobsAtTheEnd, NoJobTouchesWhatTheEndTookAway) {
    HoldAtMoment watch(GetParam());
    const std::string long_text = json::to_json_string_literal(std::string(1 << 20, 'a'));
    app_->set_command_handler(
        [&](platform::InvokeRequest request, platform::InvokeResponder respond) {
            // Answered on the main thread: a long answer is made ready on the pool.
            if (request.command == "long_answer") {
                std::move(respond)(platform::InvokeSuccessJson{long_text});
            }
        });
    const std::string page(kPage);
    ASSERT_TRUE(app_->platform().windows().register_scheme(
        "app", [&page](platform::SchemeRequest request, platform::SchemeResponder respond) {
            if (request.url == "app://localhost/file.bin") {
                std::move(respond)({200,
                                    {{"Content-Type", "application/octet-stream"}},
                                    platform::Bytes(4096, 7)});
                return;
            }
            std::move(respond)(
                {200, {{"Content-Type", "text/html"}}, platform::Bytes(page.begin(), page.end())});
        }));
    const auto downloads = folder_ / "Downloads";
    std::filesystem::create_directories(downloads);
    platform::WindowOptions options{
        .label = "main", .title = "Jobs", .url = "app://localhost/jobs.html"};
    options.hooks.on_download_requested = [&downloads](platform::DownloadEvent,
                                                       platform::DownloadDecision decide) {
        std::move(decide)((downloads / "file.bin").string());
    };
    ASSERT_TRUE(app_->create_window(std::move(options)));
    const auto revealed = folder_ / "revealed.pdf";
    std::ofstream(revealed) << "%PDF";
    app_->platform().opener().reveal_path(revealed, [](Status) {});

    // The program ends once every job is held at its moment.
    struct Waiting {
        HoldAtMoment* watch;
        App* app;
    } waiting{&watch, app_.get()};
    const guint poll = g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
            auto* waiting = static_cast<Waiting*>(data);
            if (!waiting->watch->all_held()) return G_SOURCE_CONTINUE;
            waiting->app->exit(0);
            return G_SOURCE_REMOVE;
        },
        &waiting);
    const guint watchdog = g_timeout_add_seconds(
        240,
        [](gpointer app) -> gboolean {
            static_cast<App*>(app)->exit(1);
            return G_SOURCE_REMOVE;
        },
        app_.get());
    const int exit_code = app_->run();
    g_source_remove(watchdog);
    if (exit_code != 0) g_source_remove(poll);
    ASSERT_EQ(exit_code, 0) << "not every job reached its moment in time";

    // The end, in the program's order: the windows, the App, the platform.
    app_->close_windows_and_tray();
    app_->shutdown();
    app_.reset();
    EXPECT_TRUE(watch.release_and_wait()) << "a job never let go of what it held";
}

INSTANTIATE_TEST_SUITE_P(EveryMoment, PoolJobsAtTheEnd,
                         ::testing::Values(Moment::BeforeTheirWork, Moment::AfterTheirWork),
                         [](const auto& info) {
                             return info.param == Moment::BeforeTheirWork ? "BeforeTheirWork"
                                                                          : "AfterTheirWork";
                         });

}  // namespace
}  // namespace tavro::platform_gtk
