#include "runtime/async_rw_lock.h"

#include <algorithm>
#include <boost/system/system_error.hpp>

namespace tavro {

using detail::LockMode;

// As for AsyncMutex: a waiter that goes away leaves the queue, or gives back what it was granted.
struct AsyncRwWaitScope {
    AsyncRwLock& lock;
    detail::LockWaiter& waiter;
    bool taken = false;

    ~AsyncRwWaitScope() {
        if (taken) return;
        std::lock_guard guard(lock.mutex_);
        if (waiter.granted) {
            lock.release(waiter.mode);
            return;
        }
        auto& queue = lock.waiters_;
        queue.erase(std::remove(queue.begin(), queue.end(), &waiter), queue.end());
        // A writer leaving the front may unblock readers queued behind it.
        lock.admit_waiters();
    }
};

AsyncRwGuard& AsyncRwGuard::operator=(AsyncRwGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
        mode_ = other.mode_;
    }
    return *this;
}

void AsyncRwGuard::unlock() {
    if (lock_ == nullptr) return;
    AsyncRwLock* lock = std::exchange(lock_, nullptr);
    std::lock_guard guard(lock->mutex_);
    lock->release(mode_);
}

Awaitable<AsyncRwGuard> AsyncRwLock::read() {
    return acquire(LockMode::Shared);
}
Awaitable<AsyncRwGuard> AsyncRwLock::write() {
    return acquire(LockMode::Exclusive);
}

Awaitable<AsyncRwGuard> AsyncRwLock::acquire(LockMode mode) {
    auto executor = co_await boost::asio::this_coro::executor;
    std::optional<detail::LockWaiter> waiter;
    {
        std::lock_guard guard(mutex_);
        // Entering past a queue would let readers starve a waiting writer: only an empty queue
        // admits.
        if (waiters_.empty() && can_enter(mode)) {
            enter(mode);
        } else {
            waiter.emplace(executor, mode);
            waiters_.push_back(&*waiter);
        }
    }
    if (!waiter) co_return AsyncRwGuard(this, mode);

    AsyncRwWaitScope scope{*this, *waiter};
    auto [error] =
        co_await waiter->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) throw boost::system::system_error(error);
    {
        // The waker still holds this mutex while try_send returns; taking it here keeps the channel
        // (in this frame) alive until the waker is done with it.
        std::lock_guard lock(mutex_);
        scope.taken = true;
    }
    co_return AsyncRwGuard(this, mode);
}

std::optional<AsyncRwGuard> AsyncRwLock::try_read() {
    std::lock_guard guard(mutex_);
    if (!waiters_.empty() || !can_enter(LockMode::Shared)) return std::nullopt;
    enter(LockMode::Shared);
    return AsyncRwGuard(this, LockMode::Shared);
}

std::optional<AsyncRwGuard> AsyncRwLock::try_write() {
    std::lock_guard guard(mutex_);
    if (!waiters_.empty() || !can_enter(LockMode::Exclusive)) return std::nullopt;
    enter(LockMode::Exclusive);
    return AsyncRwGuard(this, LockMode::Exclusive);
}

std::size_t AsyncRwLock::readers() const {
    std::lock_guard guard(mutex_);
    return readers_;
}

bool AsyncRwLock::has_writer() const {
    std::lock_guard guard(mutex_);
    return writer_;
}

std::size_t AsyncRwLock::waiting() const {
    std::lock_guard guard(mutex_);
    return waiters_.size();
}

bool AsyncRwLock::can_enter(LockMode mode) const {
    if (mode == LockMode::Shared) return !writer_;
    return !writer_ && readers_ == 0;
}

void AsyncRwLock::enter(LockMode mode) {
    if (mode == LockMode::Shared) {
        ++readers_;
    } else {
        writer_ = true;
    }
}

void AsyncRwLock::release(LockMode mode) {
    if (mode == LockMode::Shared) {
        --readers_;
    } else {
        writer_ = false;
    }
    admit_waiters();
}

void AsyncRwLock::admit_waiters() {
    // The queue is served from the front while its head fits: a writer at the head is admitted
    // alone; readers are admitted until the first writer.
    while (!waiters_.empty() && can_enter(waiters_.front()->mode)) {
        detail::LockWaiter* next = waiters_.front();
        waiters_.pop_front();
        const LockMode mode = next->mode;
        enter(mode);
        next->granted = true;
        // Posts the wake-up; `next` is not touched afterwards.
        next->channel.try_send(boost::system::error_code{});
        if (mode == LockMode::Exclusive) break;
    }
}

}  // namespace tavro
