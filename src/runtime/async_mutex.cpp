#include "runtime/async_mutex.h"

#include <algorithm>
#include <boost/system/system_error.hpp>

namespace tavro {

// Keeps the queue right when the waiting coroutine goes away without taking the lock: it leaves the
// queue, or, if the lock was handed to it in the meantime, hands it on.
struct AsyncMutexWaitScope {
    AsyncMutex& mutex;
    detail::LockWaiter& waiter;
    bool taken = false;

    ~AsyncMutexWaitScope() {
        if (taken) return;
        std::lock_guard lock(mutex.mutex_);
        if (waiter.granted) {
            mutex.hand_on();
            return;
        }
        auto& queue = mutex.waiters_;
        queue.erase(std::remove(queue.begin(), queue.end(), &waiter), queue.end());
    }
};

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
}

void AsyncMutexGuard::unlock() {
    if (mutex_ == nullptr) return;
    std::exchange(mutex_, nullptr)->unlock();
}

Awaitable<AsyncMutexGuard> AsyncMutex::lock() {
    auto executor = co_await boost::asio::this_coro::executor;
    std::optional<detail::LockWaiter> waiter;
    {
        std::lock_guard lock(mutex_);
        // Free and nobody queued: take it. A free lock with a queue cannot happen (unlocking hands
        // it straight on), but the test keeps the FIFO promise even so.
        if (!locked_ && waiters_.empty()) {
            locked_ = true;
        } else {
            waiter.emplace(executor, detail::LockMode::Exclusive);
            waiters_.push_back(&*waiter);
        }
    }
    if (!waiter) co_return AsyncMutexGuard(this);

    AsyncMutexWaitScope scope{*this, *waiter};
    auto [error] =
        co_await waiter->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) throw boost::system::system_error(error);
    {
        // The waker still holds this mutex while try_send returns; taking it here keeps the channel
        // (in this frame) alive until the waker is done with it.
        std::lock_guard lock(mutex_);
        scope.taken = true;
    }
    co_return AsyncMutexGuard(this);
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_ || !waiters_.empty()) return std::nullopt;
    locked_ = true;
    return AsyncMutexGuard(this);
}

bool AsyncMutex::is_locked() const {
    std::lock_guard lock(mutex_);
    return locked_;
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

void AsyncMutex::unlock() {
    std::lock_guard lock(mutex_);
    hand_on();
}

void AsyncMutex::hand_on() {
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    detail::LockWaiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    // Under the lock on purpose: the waiter cannot vanish before it is woken. The channel posts the
    // wake-up to the waiter's executor; nothing runs inline here.
    next->channel.try_send(boost::system::error_code{});
}

}  // namespace tavro
