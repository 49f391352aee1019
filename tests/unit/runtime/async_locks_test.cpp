/*
 * Tests AsyncMutex and AsyncRwLock as coroutines running on an AsyncRuntime. Each test spawns
 * tasks with co_spawn and use_future, and polls the lock's counters from the test thread with
 * eventually() until waiters have queued. It then releases a lock held by the test and joins the
 * futures. Trace records the order in which tasks got the lock. Shared atomics catch any overlap
 * of holders, including holders that stay suspended while they keep the lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_mutex.h"
#include "runtime/async_runtime.h"
#include "runtime/async_rw_lock.h"

namespace tavro {
namespace {

using namespace std::chrono_literals;

// Waits (on the test thread) until `condition` holds; the runtime's workers make it true.
template <class Condition>
bool eventually(Condition condition) {
    // Polls up to 5000 times, with a 1 ms sleep after each, so it gives up after at least about
    // five seconds. One last check follows the loop, so a condition that turns true during the
    // final sleep still counts.
    for (int i = 0; i < 5000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

// Worker threads append while the test thread reads, so both paths take the mutex; snapshot
// returns a copy made under the lock.
struct Trace {
    std::mutex mutex;
    std::vector<int> order;
    void add(int value) {
        std::lock_guard lock(mutex);
        order.push_back(value);
    }
    std::vector<int> snapshot() {
        std::lock_guard lock(mutex);
        return order;
    }
};

// The guard lives until the coroutine returns. Its destruction hands the lock to the next queued
// waiter.
Awaitable<void> take_mutex_and_record(AsyncMutex& mutex, Trace& trace, int id) {
    auto guard = co_await mutex.lock();
    trace.add(id);
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
    AsyncRuntime runtime;
    AsyncMutex mutex;
    Trace trace;
    // The test holds the lock, so every spawned task must queue. Waiting for the queue length to
    // reach id + 1 before spawning the next task makes queue order equal id order.
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    std::vector<std::future<void>> done;
    for (int id = 0; id < 20; ++id) {
        done.push_back(boost::asio::co_spawn(
            runtime.executor(), take_mutex_and_record(mutex, trace, id), boost::asio::use_future));
        // Each waiter must be queued before the next one asks.
        ASSERT_TRUE(
            eventually([&] { return mutex.waiting() == static_cast<std::size_t>(id) + 1; }));
    }
    EXPECT_FALSE(mutex.try_lock().has_value());
    // Releasing wakes waiter 0, and each later waiter gets the lock when the previous guard dies,
    // so the trace must read 0, 1, …, 19.
    held->unlock();
    for (auto& d : done) d.get();
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(trace.snapshot(), expected);
    EXPECT_FALSE(mutex.is_locked());
}

// Overlap shows up in two ways. `inside` exceeds 1 if two tasks hold the lock at once. The plain
// `counter` is read before the sleep and written after it, so two overlapping holders would lose
// an increment.
Awaitable<void> increment_under_mutex(AsyncMutex& mutex, std::atomic<int>& inside, int& counter,
                                      std::atomic<bool>& overlap) {
    for (int i = 0; i < 50; ++i) {
        auto guard = co_await mutex.lock();
        if (++inside != 1) overlap = true;
        const int before = counter;
        // Hold the lock across a real suspension, as the bundle check does.
        co_await sleep_for(std::chrono::microseconds(50));
        counter = before + 1;
        --inside;
    }
}

TEST(AsyncMutex, MutualExclusionUnderContention) {
    AsyncRuntime runtime({.worker_threads = 4});
    AsyncMutex mutex;
    std::atomic<int> inside = 0;
    std::atomic<bool> overlap = false;
    int counter = 0;
    std::vector<std::future<void>> done;
    for (int task = 0; task < 16; ++task) {
        done.push_back(boost::asio::co_spawn(runtime.executor(),
                                             increment_under_mutex(mutex, inside, counter, overlap),
                                             boost::asio::use_future));
    }
    for (auto& d : done) d.get();
    EXPECT_FALSE(overlap.load());
    // 16 tasks times 50 rounds gives 800 only if no increment was lost.
    EXPECT_EQ(counter, 16 * 50);
}

TEST(AsyncMutex, GuardMovesAndUnlocksOnce) {
    AsyncMutex mutex;
    auto first = mutex.try_lock();
    ASSERT_TRUE(first);
    AsyncMutexGuard moved = std::move(*first);
    // Resetting the optional destroys the moved-from guard; the lock must stay held by `moved`.
    first.reset();  // the moved-from guard must not unlock
    EXPECT_TRUE(mutex.is_locked());
    moved.unlock();
    // The second unlock must be a no-op; a double release would still leave the lock free, so the
    // try_lock below only proves the lock is usable again.
    moved.unlock();
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_TRUE(mutex.try_lock().has_value());
}

// The shared_ptr copy lives in the coroutine frame, so the use_count falling back to 1 proves the
// frame was destroyed.
Awaitable<void> wait_for_mutex_forever(AsyncMutex& mutex, std::shared_ptr<int> keep) {
    auto guard = co_await mutex.lock();
    (void)keep;
}

TEST(AsyncMutex, ShutdownReleasesWaitersAndLeavesTheQueueClean) {
    AsyncMutex mutex;  // outlives the runtime, as a state held outside the tasks would
    auto keep = std::make_shared<int>(0);
    auto held = mutex.try_lock();
    {
        AsyncRuntime runtime;
        for (int i = 0; i < 5; ++i) runtime.spawn("waiter", wait_for_mutex_forever(mutex, keep));
        ASSERT_TRUE(eventually([&] { return mutex.waiting() == 5; }));
        // Shutdown must take all five waiters off the mutex's queue and destroy their frames, or
        // the mutex would keep entries for frames that are gone.
        runtime.shutdown();
        EXPECT_EQ(mutex.waiting(), 0u);
        EXPECT_EQ(keep.use_count(), 1);
    }
    // With an empty queue, dropping the test's guard frees the lock instead of handing it on.
    held.reset();
    EXPECT_FALSE(mutex.is_locked());
}

Awaitable<void> read_and_wait(AsyncRwLock& lock, std::atomic<int>& readers_inside,
                              std::atomic<int>& max_readers, std::atomic<bool>& release) {
    auto guard = co_await lock.read();
    // compare_exchange_weak reloads `seen` on failure, so the loop ends once max_readers is at
    // least `now`. max_readers therefore ends as the peak number of readers inside at once.
    const int now = ++readers_inside;
    int seen = max_readers.load();
    while (now > seen && !max_readers.compare_exchange_weak(seen, now)) {
    }
    while (!release) co_await sleep_for(1ms);
    --readers_inside;
}

TEST(AsyncRwLock, ReadersShareTheLock) {
    AsyncRuntime runtime;
    AsyncRwLock lock;
    std::atomic<int> inside = 0;
    std::atomic<int> max_readers = 0;
    std::atomic<bool> release = false;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 6; ++i) {
        done.push_back(boost::asio::co_spawn(runtime.executor(),
                                             read_and_wait(lock, inside, max_readers, release),
                                             boost::asio::use_future));
    }
    // Every reader counted inside, not only holding the lock: one that has the lock but has not
    // counted itself yet would count after the others have left.
    EXPECT_TRUE(eventually([&] { return lock.readers() == 6 && inside == 6; }));
    // Six readers hold the lock, so a writer cannot take it.
    EXPECT_FALSE(lock.try_write().has_value());
    release = true;
    for (auto& d : done) d.get();
    // A peak of 6 shows that every reader was inside together.
    EXPECT_EQ(max_readers.load(), 6);
    EXPECT_TRUE(lock.try_write().has_value());
}

Awaitable<void> take_rw_and_record(AsyncRwLock& lock, detail::LockMode mode, Trace& trace, int id,
                                   std::atomic<bool>& writer_overlap) {
    // Two plain awaits: g++ 12 mishandles the lifetime of an awaitable chosen by ?: inside
    // co_await.
    std::optional<AsyncRwGuard> guard;
    if (mode == detail::LockMode::Shared) {
        guard.emplace(co_await lock.read());
    } else {
        guard.emplace(co_await lock.write());
    }
    // A writer that enters while readers still hold the lock is flagged. The 2 ms sleep keeps the
    // guard held so that the next group must wait.
    if (mode == detail::LockMode::Exclusive && lock.readers() != 0) writer_overlap = true;
    trace.add(id);
    co_await sleep_for(2ms);
}

TEST(AsyncRwLock, AWaitingWriterIsNotStarvedByLaterReaders) {
    AsyncRuntime runtime;
    AsyncRwLock lock;
    Trace trace;
    std::atomic<bool> overlap = false;
    auto first_reader = lock.try_read();
    ASSERT_TRUE(first_reader);
    std::vector<std::future<void>> done;
    // Queue: writer 1, then readers 2 and 3, then writer 4, then reader 5.
    const std::vector<std::pair<int, detail::LockMode>> arrivals = {
        {1, detail::LockMode::Exclusive},
        {2, detail::LockMode::Shared},
        {3, detail::LockMode::Shared},
        {4, detail::LockMode::Exclusive},
        {5, detail::LockMode::Shared}};
    for (const auto& [id, mode] : arrivals) {
        done.push_back(boost::asio::co_spawn(runtime.executor(),
                                             take_rw_and_record(lock, mode, trace, id, overlap),
                                             boost::asio::use_future));
        // Ids 1 to 5 arrive in order, so the queue length must equal the id once that arrival has
        // queued.
        ASSERT_TRUE(
            eventually([&, id = id] { return lock.waiting() == static_cast<std::size_t>(id); }));
    }
    // A reader arriving now would share with the first reader if readers could overtake: they
    // cannot.
    EXPECT_FALSE(lock.try_read().has_value());
    // Releasing the first reader admits writer 1. Readers 2 and 3 follow together, then writer 4
    // and finally reader 5.
    first_reader.reset();
    for (auto& d : done) d.get();
    const auto order = trace.snapshot();
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order[0], 1);
    // Readers 2 and 3 enter together, in either order, before writer 4.
    EXPECT_EQ(std::min(order[1], order[2]), 2);
    EXPECT_EQ(std::max(order[1], order[2]), 3);
    EXPECT_EQ(order[3], 4);
    EXPECT_EQ(order[4], 5);
    EXPECT_FALSE(overlap.load());
}

Awaitable<void> write_counter(AsyncRwLock& lock, int& value, std::atomic<bool>& torn) {
    for (int i = 0; i < 30; ++i) {
        auto guard = co_await lock.write();
        const int before = value;
        // The sleep keeps the -1 visible for a while, so a reader that overlaps a writer would see
        // a negative value.
        value = -1;  // a reader that sees this saw a write in progress
        co_await sleep_for(std::chrono::microseconds(20));
        value = before + 1;
    }
    (void)torn;
}

Awaitable<void> read_counter(AsyncRwLock& lock, int& value, std::atomic<bool>& torn) {
    for (int i = 0; i < 60; ++i) {
        auto guard = co_await lock.read();
        if (value < 0) torn = true;
        co_await sleep_for(std::chrono::microseconds(10));
    }
}

TEST(AsyncRwLock, WritersAreExclusiveUnderContention) {
    AsyncRuntime runtime({.worker_threads = 4});
    AsyncRwLock lock;
    int value = 0;
    std::atomic<bool> torn = false;
    std::vector<std::future<void>> done;
    // 4 writers and 8 readers contend; each writer adds 30, so a final value of 120 means no write
    // was lost.
    for (int i = 0; i < 4; ++i) {
        done.push_back(boost::asio::co_spawn(runtime.executor(), write_counter(lock, value, torn),
                                             boost::asio::use_future));
        done.push_back(boost::asio::co_spawn(runtime.executor(), read_counter(lock, value, torn),
                                             boost::asio::use_future));
        done.push_back(boost::asio::co_spawn(runtime.executor(), read_counter(lock, value, torn),
                                             boost::asio::use_future));
    }
    for (auto& d : done) d.get();
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(value, 4 * 30);
    // Once every task is done, no reader or writer may still be registered.
    EXPECT_EQ(lock.readers(), 0u);
    EXPECT_FALSE(lock.has_writer());
}

}  // namespace
}  // namespace tavro
