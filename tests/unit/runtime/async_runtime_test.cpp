#include "runtime/async_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.h"

namespace tavro {
namespace {

using namespace std::chrono_literals;

// Collects what the runtime reports about failed tasks.
struct FailureLog {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> entries;

    TaskFailureReporter reporter() {
        return [this](std::string_view task, std::string_view what) {
            std::lock_guard lock(mutex);
            entries.emplace_back(task, what);
        };
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return entries.size();
    }
};

TEST(AsyncRuntime, WorkerCountStaysSmall) {
    AsyncRuntime runtime;
    EXPECT_GE(runtime.worker_count(), 2u);
    EXPECT_LE(runtime.worker_count(), 4u);
}

// Records how long the timer really waited: a worker may be late on a loaded machine, but a
// timer must never fire before its deadline.
Awaitable<void> record_after(int value, std::shared_ptr<std::vector<std::pair<int, bool>>> waited,
                             std::shared_ptr<std::mutex> mutex) {
    const auto delay = std::chrono::milliseconds(value * 20);
    const auto start = std::chrono::steady_clock::now();
    co_await sleep_for(delay);
    const bool on_time = std::chrono::steady_clock::now() - start >= delay;
    std::lock_guard lock(*mutex);
    waited->emplace_back(value, on_time);
}

TEST(AsyncRuntime, RunsCoroutinesWithTimersThatNeverFireEarly) {
    AsyncRuntime runtime;
    auto waited = std::make_shared<std::vector<std::pair<int, bool>>>();
    auto mutex = std::make_shared<std::mutex>();
    std::vector<std::future<void>> done;
    for (int value : {3, 1, 2}) {
        done.push_back(boost::asio::co_spawn(runtime.executor(), record_after(value, waited, mutex),
                                             boost::asio::use_future));
    }
    for (auto& d : done) d.get();
    std::sort(waited->begin(), waited->end());
    EXPECT_EQ(*waited, (std::vector<std::pair<int, bool>>{{1, true}, {2, true}, {3, true}}));
    EXPECT_EQ(runtime.block_on([]() -> Awaitable<int> { co_return 42; }()), 42);
}

TEST(AsyncRuntime, AThrowingTaskIsReportedAndTheRuntimeGoesOn) {
    AsyncRuntime runtime;
    FailureLog failures;
    runtime.set_failure_reporter(failures.reporter());
    runtime.spawn("broken", []() -> Awaitable<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("boom");
    }());
    runtime.spawn("odd", []() -> Awaitable<void> {
        co_await sleep_for(1ms);
        throw 7;
    }());
    // Later work still runs.
    auto value = runtime.block_on([]() -> Awaitable<int> {
        co_await sleep_for(20ms);
        co_return 5;
    }());
    EXPECT_EQ(value, 5);
    runtime.shutdown();
    ASSERT_EQ(failures.size(), 2u);
    std::sort(failures.entries.begin(), failures.entries.end());
    EXPECT_EQ(failures.entries[0], (std::pair<std::string, std::string>{"broken", "boom"}));
    EXPECT_EQ(failures.entries[1],
              (std::pair<std::string, std::string>{"odd", "unknown exception"}));
}

TEST(AsyncRuntime, RunBlockingAnswersValuesVoidAndErrorValues) {
    AsyncRuntime runtime;
    auto body = [&]() -> Awaitable<std::string> {
        const auto worker = std::this_thread::get_id();
        const auto pool_thread = co_await run_blocking([] { return std::this_thread::get_id(); });
        EXPECT_NE(pool_thread, worker);
        EXPECT_EQ(AsyncRuntime::current(), &runtime);  // resumed on a worker

        int side_effect = 0;
        co_await run_blocking([&] { side_effect = 3; });
        EXPECT_EQ(side_effect, 3);

        Result<int> failed =
            co_await run_blocking([]() -> Result<int> { return fail("disk full"); });
        EXPECT_EQ(failed.error(), "disk full");
        co_return co_await runtime.run_blocking([] { return std::string("done"); });
    };
    EXPECT_EQ(runtime.block_on(body()), "done");
}

TEST(AsyncRuntime, RunBlockingRethrowsIntoTheCoroutine) {
    AsyncRuntime runtime;
    auto body = []() -> Awaitable<std::string> {
        try {
            co_await run_blocking([]() -> int { throw std::logic_error("inside"); });
        } catch (const std::logic_error& e) {
            co_return e.what();
        }
        co_return "not thrown";
    };
    EXPECT_EQ(runtime.block_on(body()), "inside");
}

Awaitable<void> occupy_pool(std::atomic<int>& running, std::atomic<int>& peak) {
    co_await run_blocking([&] {
        const int now = ++running;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(10ms);
        --running;
    });
}

TEST(AsyncRuntime, BlockingPoolQueuesBeyondItsCap) {
    AsyncRuntime runtime({.worker_threads = 2, .max_blocking_threads = 3});
    std::atomic<int> running = 0;
    std::atomic<int> peak = 0;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 12; ++i) {
        done.push_back(boost::asio::co_spawn(runtime.executor(), occupy_pool(running, peak),
                                             boost::asio::use_future));
    }
    for (auto& d : done) d.get();
    EXPECT_LE(peak.load(), 3);
    EXPECT_GE(peak.load(), 1);
    EXPECT_LE(runtime.blocking_pool().thread_count(), 3u);
}

// An object that counts how many of its kind are alive, to prove frames are released.
struct Tracked {
    static inline std::atomic<int> alive = 0;
    Tracked() { ++alive; }
    Tracked(const Tracked&) { ++alive; }
    ~Tracked() { --alive; }
};

TEST(AsyncRuntime, ShutdownDestroysSuspendedTasksWithoutRunningThem) {
    std::atomic<int> resumed = 0;
    std::atomic<int> started = 0;
    {
        AsyncRuntime runtime({.worker_threads = 2, .max_blocking_threads = 2});
        auto held = std::make_shared<Tracked>();
        for (int i = 0; i < 10; ++i) {
            runtime.spawn("sleeper",
                          [](std::shared_ptr<Tracked> keep, std::atomic<int>& started,
                             std::atomic<int>& resumed) -> Awaitable<void> {
                              ++started;
                              co_await sleep_for(std::chrono::hours(1));
                              ++resumed;
                              (void)keep;
                          }(held, started, resumed));
        }
        // Blocking jobs queued behind two long ones are dropped unrun.
        std::atomic<bool> release = false;
        for (int i = 0; i < 6; ++i) {
            runtime.spawn("blocked",
                          [](std::shared_ptr<Tracked> keep, std::atomic<bool>& release,
                             std::atomic<int>& resumed) -> Awaitable<void> {
                              co_await run_blocking([&release] {
                                  while (!release) std::this_thread::sleep_for(1ms);
                              });
                              ++resumed;
                              (void)keep;
                          }(held, release, resumed));
        }
        held.reset();
        while (started < 10) std::this_thread::sleep_for(1ms);
        while (runtime.blocking_pool().thread_count() < 2) std::this_thread::sleep_for(1ms);
        std::thread releaser([&] {
            std::this_thread::sleep_for(20ms);
            release = true;
        });
        runtime.shutdown();
        releaser.join();
        EXPECT_EQ(Tracked::alive.load(), 0);
        // Tasks spawned after shutdown are dropped at once.
        runtime.spawn("late", [](std::shared_ptr<Tracked>) -> Awaitable<void> {
            co_return;
        }(std::make_shared<Tracked>()));
        EXPECT_EQ(Tracked::alive.load(), 0);
    }
    EXPECT_EQ(resumed.load(), 0);
}

TEST(AsyncRuntime, AwaitCallbackResumesOnTheRuntimeFromAForeignThread) {
    AsyncRuntime runtime;
    auto body = [&]() -> Awaitable<int> {
        std::thread foreign;
        // The answer may resume the coroutine on a worker before the starter returns: the foreign
        // thread waits until `foreign` is assigned, or the join below could race the assignment.
        std::atomic<bool> assigned{false};
        int value = co_await await_callback<int>([&](std::move_only_function<void(int)> done) {
            foreign = std::thread([&assigned, done = std::move(done)]() mutable {
                assigned.wait(false);
                done(11);
            });
            assigned.store(true);
            assigned.notify_one();
        });
        foreign.join();
        EXPECT_EQ(AsyncRuntime::current(), &runtime);
        co_return value;
    };
    EXPECT_EQ(runtime.block_on(body()), 11);
}

}  // namespace
}  // namespace tavro
