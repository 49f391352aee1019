#include "runtime/task_handle.h"

#include <algorithm>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tavro {
namespace detail {

void TaskControl::request_cancel(const std::shared_ptr<TaskControl>& self) {
    std::lock_guard lock(mutex_);
    if (!strand_ || cancelled_) return;
    cancelled_ = true;
    // Posted while the lock is held: the task cannot end meanwhile, so the strand is still
    // alive. After shutdown the strand destroys the handler unrun, which is all that is needed.
    boost::asio::post(strand_, [self] { self->emit(); });
}

void TaskControl::emit() {
    {
        std::lock_guard lock(mutex_);
        // The task may have ended between the request and this turn of its strand; its slot then
        // leads nowhere useful.
        if (!strand_) return;
    }
    // Outside the lock: the cancellation handlers run here and must be free to end the task.
    signal_.emit(boost::asio::cancellation_type::terminal);
}

bool TaskControl::finish() {
    boost::asio::any_io_executor strand;
    bool cancelled = false;
    {
        std::lock_guard lock(mutex_);
        strand = std::move(strand_);
        strand_ = nullptr;
        cancelled = cancelled_;
        // Rung under the lock: a waiter leaves the list under it before its channel goes away.
        for (TaskEndWaiter* waiter : end_waiters_) {
            (void)waiter->channel.try_send(boost::system::error_code());  // full: already rung
        }
        end_waiters_.clear();
    }
    // The runtime's handler in the slot keeps a copy of the strand too. Both go now, outside the
    // lock (the last reference to a strand unregisters it from its service): a handle may outlive
    // the io_context, and a strand must not. This runs on the strand or after the loop stopped,
    // never beside an emission.
    signal_.slot().clear();
    return cancelled;
}

bool TaskControl::add_end_waiter(TaskEndWaiter& waiter) {
    std::lock_guard lock(mutex_);
    if (!strand_) return false;
    end_waiters_.push_back(&waiter);
    return true;
}

void TaskControl::remove_end_waiter(TaskEndWaiter& waiter) {
    std::lock_guard lock(mutex_);
    end_waiters_.erase(std::remove(end_waiters_.begin(), end_waiters_.end(), &waiter),
                       end_waiters_.end());
}

bool TaskControl::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool TaskControl::done() const {
    std::lock_guard lock(mutex_);
    return !strand_;
}

}  // namespace detail

void TaskHandle::cancel() const {
    if (control_) control_->request_cancel(control_);
}

bool TaskHandle::cancelled() const {
    return control_ && control_->cancelled();
}

bool TaskHandle::done() const {
    return !control_ || control_->done();
}

namespace {

// Takes the waiter off the list however the wait ends, before its channel is destroyed.
struct EndWaitScope {
    EndWaitScope(detail::TaskControl& task, detail::TaskEndWaiter& end_waiter)
        : control(task), waiter(end_waiter) {}
    detail::TaskControl& control;
    detail::TaskEndWaiter& waiter;
    EndWaitScope(const EndWaitScope&) = delete;
    EndWaitScope& operator=(const EndWaitScope&) = delete;
    ~EndWaitScope() { control.remove_end_waiter(waiter); }
};

// A coroutine of its own, holding the control block: the handle that asked may be gone by the time
// the wait starts.
Awaitable<bool> wait_for_end(std::shared_ptr<detail::TaskControl> control,
                             std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (!control) co_return true;
    const auto executor = co_await boost::asio::this_coro::executor;
    detail::TaskEndWaiter waiter(executor);
    if (!control->add_end_waiter(waiter)) co_return true;
    EndWaitScope scope{*control, waiter};
    boost::asio::steady_timer timer(executor, limit);
    // The first to finish wins and the other is cancelled; both run on this coroutine's executor.
    const auto first = co_await (waiter.channel.async_receive(boost::asio::use_awaitable) ||
                                 timer.async_wait(boost::asio::use_awaitable));
    co_return first.index() == 0;
}

}  // namespace

Awaitable<bool> TaskHandle::wait_for(std::chrono::steady_clock::duration limit) const {
    return wait_for_end(control_, limit);
}

}  // namespace tavro
