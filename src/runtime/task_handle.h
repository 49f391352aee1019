// The owner's grip on one detached task of the asynchronous runtime: it can stop that task alone,
// leaving the runtime and every other task running.
//
// What cancel() guarantees: the task receives a terminal cancellation on its own strand (each task
// runs on one; see AsyncRuntime::spawn), so the request never races the task's own steps. The
// operation the task is suspended in ends at once when it is cancellation-aware (sleep_for,
// await_callback, timers, sockets, channels, the async locks), throwing
// boost::system::system_error (operation_aborted) into the task; an operation that is not (a
// blocking job) finishes first and the task sees the cancellation at its next await, which
// throws. A task that computes without awaiting sees nothing until it awaits (is_cancelled() in
// awaitable.h is the cancellation point for such loops). The task ends by unwinding: its frame and
// what it holds are destroyed, and an unanswered CommandAnswer answers the page. A task that ends
// after it was cancelled is a normal stop: the runtime's failure reporter is not told, whatever it
// threw.
//
// cancel() only asks: it returns at once, before the task has stopped. A task may also catch the
// exception and finish some work; it then turns off throwing on awaits first
// (`co_await boost::asio::this_coro::throw_if_cancelled(false)`).
//
// Ownership: the handle shares a small control block with the task; it never keeps the task's
// frame alive, and the task never waits for its handles. Dropping every handle leaves the task
// running. A default handle refers to no task.
//
// Waiting: another task may wait for the end of this one under a time limit (`wait_for`), to give
// it a short grace before cancelling it. The waiter is woken by the task's end, whether it ran to
// its end, failed, was cancelled or was destroyed unrun.
//
// Thread-safety: every method from any thread, on the same handle or on copies. cancel() is
// idempotent; after the task ended, or after the runtime was shut down or destroyed, it does
// nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/awaitable.h"

namespace tavro {

namespace detail {

// One coroutine waiting for a task's end: a one-slot channel made on the waiter's own executor, so
// the end may be told from any thread and a waiter destroyed at shutdown goes with its io_context.
// It lives in the waiter's frame and is registered with the task's control block only while it
// waits; the end rings it under the control block's mutex.
struct TaskEndWaiter {
    explicit TaskEndWaiter(const boost::asio::any_io_executor& executor) : channel(executor, 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

// Shared by a task's completion and its handles. The signal is emitted on the task's strand only:
// a cancellation_signal is not thread-safe, and the strand also orders the emission with the task.
class TaskControl {
public:
    explicit TaskControl(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}
    TaskControl(const TaskControl&) = delete;
    TaskControl& operator=(const TaskControl&) = delete;

    // The slot the task is spawned with. Taken once, before the task starts.
    [[nodiscard]] boost::asio::cancellation_slot slot() { return signal_.slot(); }

    // Posts the emission to the task's strand unless the task has ended or was cancelled already.
    void request_cancel(const std::shared_ptr<TaskControl>& self);

    // Marks the task ended (ran to its end or was destroyed unrun) and lets go of the strand and of
    // the slot's handler, so that nothing here refers to the io_context once the runtime is gone.
    // Answers whether the task had been cancelled. On the strand, or once the loop has stopped.
    // Idempotent.
    bool finish();

    [[nodiscard]] bool cancelled() const;
    [[nodiscard]] bool done() const;

    // Registers `waiter` to be rung at the task's end; false (and nothing registered) when the
    // task has ended already.
    bool add_end_waiter(TaskEndWaiter& waiter);
    void remove_end_waiter(TaskEndWaiter& waiter);

private:
    // On the strand.
    void emit();

    mutable std::mutex mutex_;
    // Empty once the task ended.
    boost::asio::any_io_executor strand_;
    bool cancelled_ = false;
    boost::asio::cancellation_signal signal_;
    std::vector<TaskEndWaiter*> end_waiters_;
};

}  // namespace detail

class TaskHandle {
public:
    // Refers to no task: cancel() does nothing, done() is true.
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskControl> control)
        : control_(std::move(control)) {}

    // Asks the task to stop (see the header comment) and returns at once.
    void cancel() const;
    // True once cancel() reached the task before it ended.
    [[nodiscard]] bool cancelled() const;
    // True once the task ended or was destroyed unrun (the runtime shut down, or it never started).
    [[nodiscard]] bool done() const;

    // From a task of the runtime (tasks run on strands, which the wait needs): waits until this
    // handle's task has ended (true) or `limit` has passed (false), whichever comes first; a handle to no task answers true at once. It neither
    // cancels the task nor keeps it alive. Cancelling the waiting coroutine ends the wait as any
    // await does.
    [[nodiscard]] Awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) const;

private:
    std::shared_ptr<detail::TaskControl> control_;
};

}  // namespace tavro
