// The GTK main loop's two rules for work that leaves its thread: its thread never blocks while it
// runs (a debug build stops a blocking call there), and work handed to GIO's pool (run_on_pool)
// owns everything it touches, so that ending the program at any moment of a job, the loop and its
// continuations destroyed while the job runs on, leaves nothing for the job to write to. GLib's
// loop alone: no display is needed.
#include "platform/gtk/gtk_main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/blocking.h"
#include "base/files.h"
#include "platform/gtk/pool_work.h"
#include "support/temp_dir.h"

namespace tavro::platform_gtk {
namespace {

using namespace std::chrono_literals;

// A safety net, never the verdict: every wait below ends on the event it waits for.
constexpr auto kPatience = 60s;

// The planted fault of the rule: a file read in a task of the running loop.
TEST(GtkMainLoopDeathTest, ABlockingCallOnTheGtkThreadStopsADebugBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::TempDir folder;
    const auto file = folder.path() / "settings.json";
    ASSERT_TRUE(files::write_atomic(file, "{}"));
    const auto read_in_the_loop = [&] {
        GtkMainLoop loop;
        loop.post([&] {
            (void)files::read_file(file, 1024);
            loop.quit(0);
        });
        return loop.run();
    };
#ifndef NDEBUG
    EXPECT_DEATH(read_in_the_loop(),
                 "\\[blocking\\] read a file in .* blocks a thread that may not block \\(the GTK "
                 "main loop\\)");
#else
    EXPECT_EQ(read_in_the_loop(), 0);
#endif
    // Before the loop runs, and after it, the thread may block (start-up, the end's saving).
    GtkMainLoop loop;
    EXPECT_TRUE(files::read_file(file, 1024));
    loop.post([&loop] { loop.quit(0); });
    EXPECT_EQ(loop.run(), 0);
    EXPECT_TRUE(files::read_file(file, 1024));
}

TEST(PoolWork, TheResultComesBackToTheMainThreadInTheLoop) {
    GtkMainLoop loop;
    std::thread::id worked_on;
    std::thread::id continued_on;
    int result = 0;
    loop.post([&] {
        run_on_pool(
            loop, "test",
            [&worked_on] {
                worked_on = std::this_thread::get_id();
                return 42;
            },
            [&](int value) {
                continued_on = std::this_thread::get_id();
                result = value;
                loop.quit(0);
            });
    });
    EXPECT_EQ(loop.run(), 0);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(continued_on, std::this_thread::get_id());
    EXPECT_NE(worked_on, std::this_thread::get_id());
}

// The moments of a job at which the program may end.
enum class Moment {
    BeforeItsWork,       // queued or just begun
    AfterItsWork,        // its result made, not yet on its way back
    ResultOnItsWayBack,  // posted to the loop, which ends before running it
};

// Holds one job at one moment until released, and tells when the job has let go of everything.
class HeldJob final : public PoolJobWatch {
public:
    explicit HeldJob(Moment moment) : moment_(moment) { watch_pool_jobs(this); }
    ~HeldJob() override {
        release();
        watch_pool_jobs(nullptr);
    }

    void before_work(std::string_view) override { hold_if(Moment::BeforeItsWork); }
    void after_work(std::string_view) override { hold_if(Moment::AfterItsWork); }
    void over(std::string_view) override {
        std::lock_guard lock(mutex_);
        over_ = true;
        changed_.notify_all();
    }

    bool wait_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [this] { return held_; });
    }
    bool wait_over() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [this] { return over_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    void hold_if(Moment here) {
        std::unique_lock lock(mutex_);
        if (here != moment_) return;
        held_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, kPatience, [this] { return released_; });
    }

    const Moment moment_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    bool over_ = false;
};

// Where a thing was destroyed, and whether it still was at the end.
struct Witness {
    std::atomic<bool> destroyed{false};
    std::atomic<bool> on_main_thread{false};
    std::thread::id main_thread;
};

struct Watched {
    explicit Watched(std::shared_ptr<Witness> witness) : witness(std::move(witness)) {}
    Watched(Watched&& other) noexcept : witness(std::move(other.witness)) {}
    Watched& operator=(Watched&&) = delete;
    ~Watched() {
        if (witness == nullptr) return;
        witness->on_main_thread = std::this_thread::get_id() == witness->main_thread;
        witness->destroyed = true;
    }
    std::shared_ptr<Witness> witness;
};

class PoolJobAtTheEnd : public ::testing::TestWithParam<Moment> {};

// The loop ends, and goes, while the job is held at each moment; then the job runs on. What the
// continuation held is let go on the main thread, unrun, with the loop; what the work owned ends
// with the job; nothing else is touched (AddressSanitizer watches). The loop's end comes before
// any task it holds could run: its quit outranks them.
TEST_P(PoolJobAtTheEnd, LeavesNothingForTheJobToWriteTo) {
    HeldJob held(GetParam());
    auto work_data = std::make_shared<Witness>();
    auto kept = std::make_shared<Witness>();
    kept->main_thread = work_data->main_thread = std::this_thread::get_id();
    bool ran = false;
    {
        auto loop = std::make_unique<GtkMainLoop>();
        run_on_pool(
            *loop, "test", [owned = Watched(work_data)] { return std::string(1 << 20, 'x'); },
            [&ran, keep = Watched(kept)](std::string) { ran = true; });
        if (GetParam() == Moment::ResultOnItsWayBack) {
            // The job finishes: its result waits in the loop's queue.
            held.release();
            ASSERT_TRUE(held.wait_over());
        } else {
            ASSERT_TRUE(held.wait_held());
        }
        loop->quit(0);
        EXPECT_EQ(loop->run(), 0);
        EXPECT_FALSE(kept->destroyed.load()) << "the continuation went before the loop";
    }
    EXPECT_TRUE(kept->destroyed.load());
    EXPECT_TRUE(kept->on_main_thread.load()) << "the continuation was let go off the main thread";
    held.release();
    ASSERT_TRUE(held.wait_over());
    EXPECT_FALSE(ran);
    EXPECT_TRUE(work_data->destroyed.load());
}

INSTANTIATE_TEST_SUITE_P(EveryMoment, PoolJobAtTheEnd,
                         ::testing::Values(Moment::BeforeItsWork, Moment::AfterItsWork,
                                           Moment::ResultOnItsWayBack),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Moment::BeforeItsWork:
                                     return "BeforeItsWork";
                                 case Moment::AfterItsWork:
                                     return "AfterItsWork";
                                 case Moment::ResultOnItsWayBack:
                                     return "ResultOnItsWayBack";
                             }
                             return "";
                         });

}  // namespace
}  // namespace tavro::platform_gtk
