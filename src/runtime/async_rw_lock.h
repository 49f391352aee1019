// An asynchronous reader-writer lock for state read often and replaced rarely, held across awaits
// (the cloud client, the identity client).
//
// Many readers may hold it together; a writer holds it alone. Requests are served in arrival order:
// a reader that arrives while a writer waits queues behind that writer, so a stream of readers
// never starves a writer; when the lock frees, the oldest waiter is served, and if it is a reader,
// every reader queued directly behind it is admitted with it.
//
// Guards release on destruction (or `unlock()`), may move between threads and across awaits.
// Thread-safety, lifetime and errors: as AsyncMutex (async_mutex.h).
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/async_wait_queue.h"
#include "runtime/awaitable.h"

namespace tavro {

class AsyncRwLock;

class AsyncRwGuard {
public:
    AsyncRwGuard(AsyncRwGuard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), mode_(other.mode_) {}
    AsyncRwGuard& operator=(AsyncRwGuard&& other) noexcept;
    AsyncRwGuard(const AsyncRwGuard&) = delete;
    AsyncRwGuard& operator=(const AsyncRwGuard&) = delete;
    ~AsyncRwGuard() { unlock(); }

    void unlock();
    [[nodiscard]] bool owns_lock() const { return lock_ != nullptr; }

private:
    friend class AsyncRwLock;
    AsyncRwGuard(AsyncRwLock* lock, detail::LockMode mode) : lock_(lock), mode_(mode) {}
    AsyncRwLock* lock_;
    detail::LockMode mode_;
};

class AsyncRwLock {
public:
    AsyncRwLock() = default;
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    [[nodiscard]] Awaitable<AsyncRwGuard> read();
    [[nodiscard]] Awaitable<AsyncRwGuard> write();
    [[nodiscard]] std::optional<AsyncRwGuard> try_read();
    [[nodiscard]] std::optional<AsyncRwGuard> try_write();

    [[nodiscard]] std::size_t readers() const;
    [[nodiscard]] bool has_writer() const;
    [[nodiscard]] std::size_t waiting() const;

private:
    friend class AsyncRwGuard;
    friend struct AsyncRwWaitScope;
    Awaitable<AsyncRwGuard> acquire(detail::LockMode mode);
    bool can_enter(detail::LockMode mode) const;
    void enter(detail::LockMode mode);
    void release(detail::LockMode mode);
    // With mutex_ held: admits waiters from the front of the queue while they fit.
    void admit_waiters();

    mutable std::mutex mutex_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<detail::LockWaiter*> waiters_;
};

}  // namespace tavro
