#include "runtime/async_runtime.h"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "base/blocking.h"

namespace tavro {
namespace {

thread_local AsyncRuntime* current_runtime = nullptr;

constexpr std::size_t kMinWorkers = 2;
constexpr std::size_t kMaxWorkers = 4;

std::size_t choose_worker_count(std::size_t requested) {
    if (requested > 0) return requested;
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), kMinWorkers, kMaxWorkers);
}

void report_to_stderr(std::string_view task, std::string_view what) {
    std::string line = "[runtime] task ";
    line.append(task);
    line.append(" failed: ");
    line.append(what);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Marks the task ended when its completion goes away, invoked or not: a task destroyed unrun at
// shutdown ends too, and its handles must stop reaching for the strand.
struct TaskEnd {
    std::shared_ptr<detail::TaskControl> control;

    explicit TaskEnd(std::shared_ptr<detail::TaskControl> task) : control(std::move(task)) {}
    TaskEnd(TaskEnd&&) noexcept = default;
    TaskEnd& operator=(TaskEnd&&) = delete;
    TaskEnd(const TaskEnd&) = delete;
    TaskEnd& operator=(const TaskEnd&) = delete;
    ~TaskEnd() {
        if (control) control->finish();
    }
};

}  // namespace

std::string describe_exception(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

AsyncRuntime::AsyncRuntime(RuntimeOptions options)
    : work_(boost::asio::make_work_guard(io_)),
      pool_(options.max_blocking_threads),
      reporter_(report_to_stderr) {
    const std::size_t count = choose_worker_count(options.worker_threads);
    workers_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { worker_main(); });
}

AsyncRuntime::~AsyncRuntime() {
    shutdown();
}

boost::asio::any_io_executor AsyncRuntime::executor() {
    return io_.get_executor();
}

AsyncRuntime* AsyncRuntime::current() {
    return current_runtime;
}

bool AsyncRuntime::is_own_thread() {
    return current_runtime == this || BlockingPool::current() == &pool_;
}

void AsyncRuntime::worker_main() {
    current_runtime = this;
    // Handlers never throw out of run(): every task is wrapped by co_spawn's completion, and every
    // completion this module posts catches what it calls.
    io_.run();
    current_runtime = nullptr;
}

TaskHandle AsyncRuntime::spawn(std::string name, Awaitable<void> task) {
    // The strand serialises the task's steps with the cancellation its handles post, which a bare
    // multi-threaded io_context would not.
    return spawn_on(make_strand(), std::move(name), std::move(task));
}

boost::asio::any_io_executor AsyncRuntime::make_strand() {
    return boost::asio::make_strand(io_);
}

TaskHandle AsyncRuntime::spawn_on(boost::asio::any_io_executor strand, std::string name,
                                  Awaitable<void> task) {
    {
        std::lock_guard lock(mutex_);
        // A task that never started is destroyed here, with what it holds (often the AppHandle).
        if (shut_down_) return TaskHandle();
    }
    auto control = std::make_shared<detail::TaskControl>(strand);
    boost::asio::co_spawn(strand, std::move(task),
                          boost::asio::bind_cancellation_slot(
                              control->slot(), [this, name = std::move(name),
                                                end = TaskEnd{control}](std::exception_ptr error) {
                                  // Whatever a cancelled task throws on its way out is the
                                  // cancellation itself.
                                  const bool cancelled = end.control->finish();
                                  if (error && !cancelled) report_failure(name, error);
                              }));
    return TaskHandle(std::move(control));
}

void AsyncRuntime::set_failure_reporter(TaskFailureReporter reporter) {
    std::lock_guard lock(mutex_);
    reporter_ = reporter ? std::move(reporter) : TaskFailureReporter(report_to_stderr);
}

void AsyncRuntime::report_failure(std::string_view task, std::exception_ptr error) {
    TaskFailureReporter reporter;
    {
        std::lock_guard lock(mutex_);
        reporter = reporter_;
    }
    const std::string what = describe_exception(error);
    try {
        reporter(task, what);
    } catch (...) {
        // A reporter that fails has nobody left to report to; the loop must go on.
    }
}

void AsyncRuntime::shutdown() {
    const ScopedBlockingCall blocking("wait for the runtime's workers");
    {
        std::lock_guard lock(mutex_);
        if (shut_down_) return;
        shut_down_ = true;
    }
    // 1. Stop the loop and wait for the workers: no task code runs after this.
    work_.reset();
    io_.stop();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    // 2. Finish the blocking jobs that run; their completions queue on the stopped loop. Queued
    //    jobs are dropped with their handlers, which queue the destruction of their coroutines.
    pool_.shutdown();
    // 3. Destroy every suspended task now, while the objects its frame refers to still exist: the
    //    services abandon their pending operations (timers, channels, posted handlers) and with
    //    them the coroutine frames. Anything posted later is destroyed with the io_context.
    io_.shutdown();
}

}  // namespace tavro
