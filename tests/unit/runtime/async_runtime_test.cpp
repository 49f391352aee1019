#include "runtime/async_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "runtime/async_mutex.h"
#include "runtime/command_call.h"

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
    // Only a cancellation makes an abort a normal stop; one the task throws itself is a failure.
    runtime.spawn("aborted", []() -> Awaitable<void> {
        co_await sleep_for(1ms);
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }());
    // Later work still runs.
    auto value = runtime.block_on([]() -> Awaitable<int> {
        co_await sleep_for(20ms);
        co_return 5;
    }());
    EXPECT_EQ(value, 5);
    // The three have failed by now on an idle machine; on a busy one they may still be on their way.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (failures.size() < 3 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
    }
    runtime.shutdown();
    ASSERT_EQ(failures.size(), 3u);
    std::sort(failures.entries.begin(), failures.entries.end());
    EXPECT_EQ(failures.entries[0].first, "aborted");
    EXPECT_EQ(failures.entries[1], (std::pair<std::string, std::string>{"broken", "boom"}));
    EXPECT_EQ(failures.entries[2],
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
        // The two long jobs end only once the shutdown has stopped the loop, so nothing can resume
        // before it, however late the shutdown begins.
        auto& loop = static_cast<boost::asio::io_context&>(
            boost::asio::query(runtime.executor(), boost::asio::execution::context));
        std::thread releaser([&] {
            while (!loop.stopped()) std::this_thread::sleep_for(1ms);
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

// --- Cancellation ---

// How long a test waits for something that must happen before it gives up: a guard against a
// hang, not a measure of speed.
constexpr auto kPatience = std::chrono::seconds(30);

template <class T>
bool arrives(std::future<T>& future) {
    return future.wait_for(kPatience) == std::future_status::ready;
}

bool eventually(const std::function<bool()>& condition) {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A token for a task's frame to hold; `released` becomes ready when the frame lets go of it.
struct FrameWitness {
    std::shared_ptr<std::promise<void>> promise = std::make_shared<std::promise<void>>();
    std::future<void> released = promise->get_future();
    std::shared_ptr<int> token{new int(0), [promise = promise](int* value) {
                                   delete value;
                                   promise->set_value();
                               }};
    std::weak_ptr<int> watch = token;
};

// What a task stuck at one of the cancellation points needs from the test.
struct PointState {
    // The answer of an await_callback that the backend keeps and never calls in time.
    std::move_only_function<void(int)> done;
    std::promise<void> job_started;
    std::atomic<bool> job_release = false;
    std::atomic<bool> job_finished = false;
    AsyncMutex lock;
    std::optional<AsyncMutexGuard> held;
};

struct CancelPoint {
    std::string name;
    // Awaited by the task; must not return before the task is cancelled.
    std::function<Awaitable<void>(PointState&)> wait;
    // Runs after cancel(), before the test waits for the task to go.
    std::function<void(PointState&)> after_cancel = [](PointState&) {};
    // Runs once the task's frame is gone.
    std::function<void(PointState&)> check = [](PointState&) {};
};

const std::vector<CancelPoint>& cancel_points() {
    static const std::vector<CancelPoint> points = {
        {.name = "sleep_for",
         .wait = [](PointState&) -> Awaitable<void> { co_await sleep_for(std::chrono::hours(1)); }},
        {.name = "await_callback without an answer",
         .wait = [](PointState& state) -> Awaitable<void> {
             co_await await_callback<int>([&state](std::move_only_function<void(int)> done) {
                 state.done = std::move(done);
             });
         },
         // The backend answers after all; the coroutine is gone and the answer goes nowhere.
         .check = [](PointState& state) { state.done(7); }},
        {.name = "loop over is_cancelled",
         .wait = [](PointState&) -> Awaitable<void> {
             for (;;) {
                 const bool cancelled = co_await is_cancelled();
                 if (cancelled) break;
                 std::this_thread::yield();
             }
         }},
        {.name = "run_blocking, then the next await",
         .wait = [](PointState& state) -> Awaitable<void> {
             co_await run_blocking([&state] {
                 state.job_started.set_value();
                 while (!state.job_release) std::this_thread::sleep_for(1ms);
                 state.job_finished = true;
             });
             co_await sleep_for(std::chrono::hours(1));
         },
         .after_cancel =
             [](PointState& state) {
                 state.job_started.get_future().wait();
                 state.job_release = true;
             },
         // A running job is never cut short.
         .check = [](PointState& state) { EXPECT_TRUE(state.job_finished.load()); }},
        {.name = "AsyncMutex::lock",
         .wait = [](PointState& state) -> Awaitable<void> {
             state.held = state.lock.try_lock();
             co_await state.lock.lock();
         },
         // The cancelled waiter left the queue: releasing the lock frees it instead of handing it
         // to a frame that is gone.
         .check =
             [](PointState& state) {
                 EXPECT_EQ(state.lock.waiting(), 0u);
                 state.held.reset();
                 EXPECT_FALSE(state.lock.is_locked());
             }},
    };
    return points;
}

TEST(AsyncRuntime, CancellingATaskEndsItAtEachCancellationPointWithoutAFailure) {
    for (const CancelPoint& point : cancel_points()) {
        SCOPED_TRACE(point.name);
        AsyncRuntime runtime;
        FailureLog failures;
        runtime.set_failure_reporter(failures.reporter());
        PointState state;
        FrameWitness witness;
        std::promise<void> reached;
        auto went_past = std::make_shared<std::atomic<bool>>(false);
        auto reached_future = reached.get_future();
        TaskHandle handle =
            runtime.spawn("stuck",
                          [](const CancelPoint& point, PointState& state,
                             std::shared_ptr<int> token, std::promise<void>& reached,
                             std::shared_ptr<std::atomic<bool>> went_past) -> Awaitable<void> {
                              reached.set_value();
                              co_await point.wait(state);
                              *went_past = true;
                              (void)token;
                          }(point, state, std::move(witness.token), reached, went_past));
        ASSERT_TRUE(arrives(reached_future));
        EXPECT_FALSE(handle.done());

        handle.cancel();
        point.after_cancel(state);
        ASSERT_TRUE(arrives(witness.released));
        EXPECT_TRUE(witness.watch.expired());
        // The task's own frame goes as the cancellation unwinds it, just before its end is marked.
        EXPECT_TRUE(eventually([&] { return handle.done(); }));
        point.check(state);
        EXPECT_FALSE(went_past->load());
        EXPECT_TRUE(handle.cancelled());
        runtime.shutdown();
        EXPECT_EQ(failures.size(), 0u);
    }
}

// A page's call held by a cancelled task is answered once, with an error, whether the task lets the
// answer go unanswered or answers the cancellation itself on its way out.
TEST(AsyncRuntime, ACancelledCommandTaskAnswersItsCallOnceWithAnError) {
    struct Case {
        std::string name;
        bool answers_cancellation;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"dropped", false, R"("command open_file ended without an answer")"},
        {"answered", true, R"("command open_file was cancelled")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncRuntime runtime;
        FailureLog failures;
        runtime.set_failure_reporter(failures.reporter());
        auto replies = std::make_shared<std::vector<platform::InvokeReply>>();
        auto replies_mutex = std::make_shared<std::mutex>();
        auto first = std::make_shared<std::promise<void>>();
        auto first_future = first->get_future();
        CommandAnswer answer(platform::invoke_responder(
            "open_file", [replies, replies_mutex, first](platform::InvokeReply reply) {
                std::lock_guard lock(*replies_mutex);
                replies->push_back(std::move(reply));
                if (replies->size() == 1) first->set_value();
            }));
        std::move_only_function<void(int)> done;
        std::promise<void> waiting;
        auto waiting_future = waiting.get_future();
        TaskHandle handle = runtime.spawn(
            "command open_file",
            [](CommandAnswer answer, bool answers_cancellation,
               std::move_only_function<void(int)>& done,
               std::promise<void>& waiting) -> Awaitable<void> {
                try {
                    const int value =
                        co_await await_callback<int>([&](std::move_only_function<void(int)> d) {
                            done = std::move(d);
                            waiting.set_value();
                        });
                    std::move(answer).succeed(CommandJson(value));
                } catch (const boost::system::system_error& e) {
                    if (!answers_cancellation || e.code() != boost::asio::error::operation_aborted)
                        throw;
                    std::move(answer).fail("command open_file was cancelled");
                    throw;
                }
            }(std::move(answer), c.answers_cancellation, done, waiting));
        ASSERT_TRUE(arrives(waiting_future));
        handle.cancel();
        ASSERT_TRUE(arrives(first_future));
        // The backend's late answer finds nobody waiting.
        done(3);
        runtime.shutdown();
        std::lock_guard lock(*replies_mutex);
        ASSERT_EQ(replies->size(), 1u);
        const auto* error = std::get_if<platform::InvokeError>(&replies->front());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->json, c.expected);
        EXPECT_EQ(failures.size(), 0u);
    }
}

Awaitable<void> spin_until_cancelled(std::shared_ptr<Tracked> keep, std::atomic<int>& running) {
    ++running;
    for (;;) {
        const bool cancelled = co_await is_cancelled();
        if (cancelled) break;
    }
    (void)keep;
}

// Many threads cancel many running tasks at once, each task several times: every task ends, once,
// and nothing is reported.
TEST(AsyncRuntime, CancelFromOtherThreadsWhileTasksRun) {
    constexpr int kTasks = 16;
    constexpr int kCancellers = 4;
    AsyncRuntime runtime;
    FailureLog failures;
    runtime.set_failure_reporter(failures.reporter());
    std::atomic<int> running = 0;
    std::vector<TaskHandle> handles;
    {
        auto keep = std::make_shared<Tracked>();
        for (int i = 0; i < kTasks; ++i) {
            handles.push_back(runtime.spawn("spinner", spin_until_cancelled(keep, running)));
        }
    }
    while (running < kTasks) std::this_thread::sleep_for(1ms);
    std::vector<std::thread> cancellers;
    for (int t = 0; t < kCancellers; ++t) {
        cancellers.emplace_back([&handles] {
            for (const TaskHandle& handle : handles) handle.cancel();
        });
    }
    for (auto& canceller : cancellers) canceller.join();
    EXPECT_TRUE(eventually([] { return Tracked::alive == 0; }));
    for (const TaskHandle& handle : handles) {
        EXPECT_TRUE(handle.cancelled());
        EXPECT_TRUE(eventually([&] { return handle.done(); }));
    }
    runtime.shutdown();
    EXPECT_EQ(failures.size(), 0u);
}

// Cancelling once the task cannot run any more does nothing, and neither does a handle to no task.
TEST(AsyncRuntime, CancelOnceTheTaskCannotRunIsANoOp) {
    FailureLog failures;
    std::optional<AsyncRuntime> runtime(std::in_place);
    runtime->set_failure_reporter(failures.reporter());

    TaskHandle ended = runtime->spawn("ended", []() -> Awaitable<void> { co_return; }());
    TaskHandle asleep = runtime->spawn(
        "asleep", []() -> Awaitable<void> { co_await sleep_for(std::chrono::hours(1)); }());
    // Finishing a cancelled task by throwing something else is still a normal stop.
    std::promise<void> waiting;
    auto waiting_future = waiting.get_future();
    TaskHandle rethrows =
        runtime->spawn("rethrows", [](std::promise<void>& waiting) -> Awaitable<void> {
            try {
                waiting.set_value();
                co_await sleep_for(std::chrono::hours(1));
            } catch (const boost::system::system_error&) {
                throw std::runtime_error("clean-up failed");
            }
        }(waiting));
    ASSERT_TRUE(arrives(waiting_future));
    rethrows.cancel();
    rethrows.cancel();

    ASSERT_TRUE(eventually([&] { return ended.done() && rethrows.done(); }));
    ended.cancel();
    EXPECT_FALSE(ended.cancelled());
    EXPECT_TRUE(rethrows.cancelled());

    runtime->shutdown();
    EXPECT_TRUE(asleep.done());
    asleep.cancel();
    EXPECT_FALSE(asleep.cancelled());
    TaskHandle late = runtime->spawn("late", []() -> Awaitable<void> { co_return; }());
    EXPECT_TRUE(late.done());
    late.cancel();

    // Handles may outlive the runtime.
    runtime.reset();
    asleep.cancel();
    ended.cancel();
    TaskHandle none;
    none.cancel();
    EXPECT_TRUE(none.done());
    EXPECT_FALSE(none.cancelled());
    EXPECT_EQ(failures.size(), 0u);
}

TEST(AsyncRuntime, CancellingOneTaskLeavesTheOthersRunning) {
    AsyncRuntime runtime;
    FailureLog failures;
    runtime.set_failure_reporter(failures.reporter());
    std::move_only_function<void(int)> answer_kept;
    std::promise<void> kept_waiting;
    auto kept_waiting_future = kept_waiting.get_future();
    std::promise<int> kept_result;
    auto kept_result_future = kept_result.get_future();
    TaskHandle kept = runtime.spawn(
        "kept",
        [](std::move_only_function<void(int)>& answer, std::promise<void>& waiting,
           std::promise<int>& result) -> Awaitable<void> {
            int value = co_await await_callback<int>([&](std::move_only_function<void(int)> done) {
                answer = std::move(done);
                waiting.set_value();
            });
            co_await sleep_for(1ms);
            result.set_value(value);
        }(answer_kept, kept_waiting, kept_result));
    FrameWitness witness;
    TaskHandle stopped =
        runtime.spawn("stopped", [](std::shared_ptr<int> token) -> Awaitable<void> {
            co_await sleep_for(std::chrono::hours(1));
            (void)token;
        }(std::move(witness.token)));
    ASSERT_TRUE(arrives(kept_waiting_future));

    stopped.cancel();
    ASSERT_TRUE(arrives(witness.released));
    EXPECT_FALSE(kept.cancelled());
    EXPECT_FALSE(kept.done());
    answer_kept(5);
    ASSERT_TRUE(arrives(kept_result_future));
    EXPECT_EQ(kept_result_future.get(), 5);
    runtime.shutdown();
    EXPECT_EQ(failures.size(), 0u);
}

}  // namespace
}  // namespace tavro

namespace tavro {
namespace {

// Runs `body` as a task of `runtime` and hands back its value.
template <class T>
std::future<T> run_task(AsyncRuntime& runtime, Awaitable<T> body) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    runtime.spawn(
        "test", [](Awaitable<T> body, std::shared_ptr<std::promise<T>> promise) -> Awaitable<void> {
            promise->set_value(co_await std::move(body));
        }(std::move(body), promise));
    return future;
}

TEST(AsyncRuntime, WaitingForATaskAnswersItsEndOrTheLimitAndNeverStopsIt) {
    AsyncRuntime runtime;
    FailureLog failures;
    runtime.set_failure_reporter(failures.reporter());

    // A task that ends while it is waited for: true, whether it ran out or was cancelled.
    for (const bool by_cancel : {false, true}) {
        SCOPED_TRACE(by_cancel ? "cancelled" : "ran out");
        std::move_only_function<void(int)> finish;
        std::promise<void> waiting;
        auto waiting_future = waiting.get_future();
        TaskHandle task = runtime.spawn(
            "waited",
            [](std::move_only_function<void(int)>& finish,
               std::promise<void>& waiting) -> Awaitable<void> {
                co_await await_callback<int>([&](std::move_only_function<void(int)> done) {
                    finish = std::move(done);
                    waiting.set_value();
                });
            }(finish, waiting));
        ASSERT_TRUE(arrives(waiting_future));
        auto ended = run_task(runtime, task.wait_for(std::chrono::hours(1)));
        EXPECT_EQ(ended.wait_for(20ms), std::future_status::timeout);
        if (by_cancel) {
            task.cancel();
        } else {
            finish(1);
        }
        ASSERT_TRUE(arrives(ended));
        EXPECT_TRUE(ended.get());
    }

    // A task that outlives the limit: false, and it runs on untouched.
    TaskHandle sleeper = runtime.spawn("sleeper", sleep_for(std::chrono::hours(1)));
    auto gave_up = run_task(runtime, sleeper.wait_for(10ms));
    ASSERT_TRUE(arrives(gave_up));
    EXPECT_FALSE(gave_up.get());
    EXPECT_FALSE(sleeper.done());
    EXPECT_FALSE(sleeper.cancelled());

    // Ended before the wait, or no task at all: true at once.
    TaskHandle quick = runtime.spawn("quick", []() -> Awaitable<void> { co_return; }());
    ASSERT_TRUE(eventually([&] { return quick.done(); }));
    auto already = run_task(runtime, quick.wait_for(std::chrono::hours(1)));
    ASSERT_TRUE(arrives(already));
    EXPECT_TRUE(already.get());
    auto nothing = run_task(runtime, TaskHandle().wait_for(std::chrono::hours(1)));
    ASSERT_TRUE(arrives(nothing));
    EXPECT_TRUE(nothing.get());

    // The waiter itself cancelled: it stops, the waited task does not.
    FrameWitness witness;
    TaskHandle waiter = runtime.spawn(
        "waiter", [](TaskHandle waited, std::shared_ptr<int> token) -> Awaitable<void> {
            (void)co_await waited.wait_for(std::chrono::hours(1));
            (void)token;
        }(sleeper, std::move(witness.token)));
    EXPECT_EQ(witness.released.wait_for(20ms), std::future_status::timeout);
    waiter.cancel();
    ASSERT_TRUE(arrives(witness.released));
    EXPECT_FALSE(sleeper.done());
    sleeper.cancel();
    ASSERT_TRUE(eventually([&] { return sleeper.done(); }));
    runtime.shutdown();
    EXPECT_EQ(failures.size(), 0u);
}

TEST(AsyncRuntime, TasksOnOneStrandTakeTurnsAndAreCancelledAlone) {
    AsyncRuntime runtime(RuntimeOptions{.worker_threads = 4});
    FailureLog failures;
    runtime.set_failure_reporter(failures.reporter());
    const auto strand = runtime.make_strand();
    struct Shared {
        std::atomic<int> inside = 0;
        std::atomic<int> most = 0;
        std::atomic<int> steps = 0;
    };
    auto shared = std::make_shared<Shared>();
    // Each step counts itself in, lingers, and counts itself out before it yields: two steps that
    // ran at once would be seen inside together.
    auto steps = [](std::shared_ptr<Shared> shared, int count) -> Awaitable<void> {
        for (int i = 0; i < count; ++i) {
            const int now = ++shared->inside;
            int most = shared->most.load();
            while (now > most && !shared->most.compare_exchange_weak(most, now)) {
            }
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
            while (std::chrono::steady_clock::now() < until) {
            }
            --shared->inside;
            ++shared->steps;
            const auto executor = co_await boost::asio::this_coro::executor;
            co_await boost::asio::post(executor, boost::asio::use_awaitable);
        }
    };
    TaskHandle first = runtime.spawn_on(strand, "first", steps(shared, 500));
    TaskHandle second = runtime.spawn_on(strand, "second", steps(shared, 500));
    TaskHandle endless = runtime.spawn_on(strand, "endless", sleep_for(std::chrono::hours(1)));
    ASSERT_TRUE(eventually([&] { return first.done() && second.done(); }));
    EXPECT_EQ(shared->steps.load(), 1000);
    EXPECT_EQ(shared->most.load(), 1);
    EXPECT_FALSE(endless.done());
    endless.cancel();
    ASSERT_TRUE(eventually([&] { return endless.done(); }));
    EXPECT_FALSE(first.cancelled());
    runtime.shutdown();
    EXPECT_EQ(failures.size(), 0u);
}

}  // namespace
}  // namespace tavro
