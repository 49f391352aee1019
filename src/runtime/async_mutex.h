// An asynchronous mutual-exclusion lock for holding across awaits (the web-bundle check lock).
//
// `co_await mutex.lock()` suspends the coroutine, not the thread. Waiters are served strictly in
// the order in which they asked: unlocking hands the lock straight to the oldest waiter, so a
// newcomer can never overtake it. The guard unlocks when destroyed (or at `unlock()`); it may move
// between threads and across awaits.
//
// A coroutine destroyed while it waits (runtime shutdown) leaves the queue cleanly, passing the
// lock on if it had just been handed to it.
//
// Thread-safety: any thread, from coroutines on the asynchronous runtime. Lifetime: the mutex must
// outlive its guards and its waiters (keep it inside the state that tasks hold by shared_ptr).
// Errors: lock() throws only when its wait is cancelled (its task was cancelled through its
// TaskHandle): boost::system::system_error, operation_aborted; the waiter leaves the queue.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/async_wait_queue.h"
#include "runtime/awaitable.h"

namespace tavro {

class AsyncMutex;

class AsyncMutexGuard {
public:
    AsyncMutexGuard(AsyncMutexGuard&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)) {}
    AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
    AsyncMutexGuard(const AsyncMutexGuard&) = delete;
    AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
    ~AsyncMutexGuard() { unlock(); }

    // Releases early; a second call does nothing.
    void unlock();
    [[nodiscard]] bool owns_lock() const { return mutex_ != nullptr; }

private:
    friend class AsyncMutex;
    explicit AsyncMutexGuard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_;
};

class AsyncMutex {
public:
    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    [[nodiscard]] Awaitable<AsyncMutexGuard> lock();
    // The lock at once, or nullopt when it is held or somebody is already waiting.
    [[nodiscard]] std::optional<AsyncMutexGuard> try_lock();

    [[nodiscard]] bool is_locked() const;
    [[nodiscard]] std::size_t waiting() const;

private:
    friend class AsyncMutexGuard;
    friend struct AsyncMutexWaitScope;
    void unlock();
    // With mutex_ held: hands the lock to the oldest waiter, or frees it.
    void hand_on();

    mutable std::mutex mutex_;
    bool locked_ = false;
    std::deque<detail::LockWaiter*> waiters_;
};

}  // namespace tavro
