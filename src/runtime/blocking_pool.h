// A bounded pool of threads for work that blocks (files, key derivation, SQLite), so that it never
// holds a worker of the asynchronous runtime.
//
// Up to `max_threads` threads are started on demand and then kept until shutdown; jobs beyond that
// wait in a FIFO queue. A job runs once, on a pool thread.
//
// Ownership: owned by AsyncRuntime (async_runtime.h); coroutines reach it through `run_blocking`.
// Thread-safety: submit() from any thread; shutdown() from any thread but a pool thread. After
// shutdown() submit() refuses (answers false) and destroys the job on the calling thread. Errors:
// none of its own; what a job does with its failures is the job's business.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavro {

class BlockingPool {
public:
    using Job = std::move_only_function<void()>;

    explicit BlockingPool(std::size_t max_threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues `job`; false when the pool is shut down.
    bool submit(Job job);

    // Lets running jobs finish, drops the queued ones (destroying them unrun, on this thread) and
    // joins every thread. Idempotent.
    void shutdown();

    [[nodiscard]] std::size_t max_threads() const { return max_threads_; }
    // Threads started so far (never above max_threads()).
    [[nodiscard]] std::size_t thread_count() const;

    // The pool whose thread is calling; nullptr elsewhere.
    [[nodiscard]] static BlockingPool* current();

private:
    void thread_main();

    const std::size_t max_threads_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace tavro
