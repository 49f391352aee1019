#include "runtime/task_handle.h"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>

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
    }
    // The runtime's handler in the slot keeps a copy of the strand too. Both go now, outside the
    // lock (the last reference to a strand unregisters it from its service): a handle may outlive
    // the io_context, and a strand must not. This runs on the strand or after the loop stopped,
    // never beside an emission.
    signal_.slot().clear();
    return cancelled;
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

}  // namespace tavro
