// The asynchronous runtime: one io_context run by a small pool of worker threads, with C++20
// coroutines, timers, detached tasks and a bounded blocking pool.
//
// Every asynchronous command, the periodic update tasks, listeners and bridges run here as detached
// tasks (`spawn`). A task's exception never reaches the loop: it is caught at the task boundary and
// handed to the failure reporter (by default one "[runtime] task {} failed: {}" line on standard
// error).
//
// Cancellation: `spawn` answers a TaskHandle (task_handle.h) whose cancel() stops that one task.
// Each task runs on a strand of its own, where its cancellation is delivered; a task that ends
// after it was cancelled is a normal stop and is not reported as a failure. Tasks started with
// `block_on` cannot be cancelled.
//
// Ownership: App creates one on first use (App::runtime()); tests may create their own. Tasks do
// not own the runtime; whatever a task needs it holds itself (shared_ptr to states, the AppHandle).
//
// Shutdown (`shutdown()`, also run by the destructor), in three steps:
//   1. stop the io_context and join the workers;
//   2. shut the blocking pool: running jobs finish, queued ones are dropped;
//   3. shut the io_context's services down, which destroys every suspended task: its frame and
//      what it holds are released without resuming it.
// Nothing is leaked and no task code runs after shutdown() returns.
//
// Thread-safety: everything is callable from any thread, except that `block_on` and `shutdown` must
// not be called from a worker or blocking-pool thread (they would wait for themselves).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "runtime/awaitable.h"
#include "runtime/blocking_pool.h"
#include "runtime/task_handle.h"

namespace tavro {

struct RuntimeOptions {
    // 0 chooses from the hardware: between 2 and 4 threads.
    std::size_t worker_threads = 0;
    // A cap with a queue beyond it: blocking work waits its turn rather than starting hundreds of
    // threads.
    std::size_t max_blocking_threads = 64;
};

// Told about every task that ended by an exception: the task's name and the exception's text.
using TaskFailureReporter = std::function<void(std::string_view task, std::string_view what)>;

class AsyncRuntime {
public:
    explicit AsyncRuntime(RuntimeOptions options = {});
    ~AsyncRuntime();
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    [[nodiscard]] boost::asio::any_io_executor executor();

    // Starts `task` as a detached task on a strand of its own and answers the handle that can
    // cancel it (most callers let it go). After shutdown the task is destroyed unrun and the handle
    // refers to no task.
    TaskHandle spawn(std::string name, Awaitable<void> task);

    // A new strand of this runtime. Tasks spawned on one strand (`spawn_on`) never run at the same
    // time, so they may share an object that allows one user at a time, such as the two halves of
    // one TLS socket.
    [[nodiscard]] boost::asio::any_io_executor make_strand();

    // As `spawn`, on `strand` (from make_strand) instead of a strand of its own. Each task keeps its
    // own handle and is cancelled alone.
    TaskHandle spawn_on(boost::asio::any_io_executor strand, std::string name,
                        Awaitable<void> task);

    // Runs `task` and blocks the calling thread until it ends; answers its value or rethrows its
    // exception. For start-up only (the setup step waits here once). Not from a runtime thread.
    template <class T>
    T block_on(Awaitable<T> task) {
        auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
        return future.get();
    }

    // Runs `fn` on the blocking pool and resumes the awaiting coroutine with its value on the
    // coroutine's executor. An exception thrown by `fn` is rethrown into the coroutine (and, unless
    // caught there, reported at the task boundary like any other). Fallible work returns a Result
    // instead. A running job cannot be interrupted: when its task is cancelled meanwhile, the
    // coroutine still receives the job's value and sees the cancellation at its next await.
    template <class F>
    Awaitable<std::invoke_result_t<F&>> run_blocking(F fn);

    void set_failure_reporter(TaskFailureReporter reporter);

    // See the header comment. Idempotent.
    void shutdown();

    [[nodiscard]] BlockingPool& blocking_pool() { return pool_; }
    [[nodiscard]] std::size_t worker_count() const { return workers_.size(); }

    // The runtime whose worker is calling; nullptr elsewhere (blocking-pool threads included).
    [[nodiscard]] static AsyncRuntime* current();
    // True on a worker or a blocking-pool thread of this runtime.
    [[nodiscard]] bool is_own_thread();

private:
    // An io_context whose services can be shut down (abandoning every pending operation) before the
    // object itself is destroyed.
    class Context : public boost::asio::io_context {
    public:
        using boost::asio::execution_context::shutdown;
    };

    void worker_main();
    void report_failure(std::string_view task, std::exception_ptr error);

    Context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    BlockingPool pool_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    TaskFailureReporter reporter_;
    bool shut_down_ = false;
};

// Runs `fn` on the blocking pool of the runtime the calling coroutine runs on
// (AsyncRuntime::current()).
template <class F>
Awaitable<std::invoke_result_t<F&>> run_blocking(F fn);

// The display text of an exception (what() where there is one).
[[nodiscard]] std::string describe_exception(std::exception_ptr error);

namespace detail {

// The outcome of a blocking job: the value (monostate for void) or the exception it threw.
template <class T>
using BlockingValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct BlockingOutcome {
    std::variant<std::monostate, BlockingValue<T>, std::exception_ptr> value;
};

template <class F>
auto run_job(F& fn) -> BlockingOutcome<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    BlockingOutcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            fn();
            outcome.value.template emplace<1>();
        } else {
            outcome.value.template emplace<1>(fn());
        }
    } catch (...) {
        outcome.value.template emplace<2>(std::current_exception());
    }
    return outcome;
}

}  // namespace detail

template <class F>
Awaitable<std::invoke_result_t<F&>> AsyncRuntime::run_blocking(F fn) {
    using T = std::invoke_result_t<F&>;
    using Outcome = detail::BlockingOutcome<T>;
    Outcome outcome =
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Outcome)>(
            [this, &fn](auto handler) {
                pool_.submit([handler = std::move(handler), fn = std::move(fn)]() mutable {
                    detail::post_completion(std::move(handler), detail::run_job(fn));
                });
                // A refused job (the pool is shut down) is destroyed with its handler, which
                // destroys the awaiting coroutine through its executor: it never resumes.
            },
            boost::asio::use_awaitable);
    if (outcome.value.index() == 2) std::rethrow_exception(std::get<2>(outcome.value));
    if constexpr (!std::is_void_v<T>) co_return std::move(std::get<1>(outcome.value));
}

template <class F>
Awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
    co_return co_await AsyncRuntime::current()->run_blocking(std::move(fn));
}

}  // namespace tavro
