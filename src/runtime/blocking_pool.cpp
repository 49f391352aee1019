#include "runtime/blocking_pool.h"

#include <utility>

#include "base/blocking.h"

namespace tavro {
namespace {
thread_local BlockingPool* current_pool = nullptr;
}  // namespace

BlockingPool* BlockingPool::current() {
    return current_pool;
}

BlockingPool::BlockingPool(std::size_t max_threads)
    : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
    shutdown();
}

bool BlockingPool::submit(Job job) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        // The job (and what it owns) is destroyed here, outside the pool's lock.
        Job dropped = std::move(job);
        return false;
    }
    queue_.push_back(std::move(job));
    // A thread is started only when no idle one can take the job, so the pool grows to the cap only
    // under real concurrent demand.
    if (idle_ < queue_.size() && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { thread_main(); });
    } else {
        wake_.notify_one();
    }
    return true;
}

void BlockingPool::shutdown() {
    const ScopedBlockingCall blocking("wait for the blocking pool's jobs");
    std::deque<Job> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& thread : threads) thread.join();
    // `dropped` is destroyed here, after the threads are gone and outside the lock.
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void BlockingPool::thread_main() {
    current_pool = this;
    std::unique_lock lock(mutex_);
    while (true) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_) return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
}

}  // namespace tavro
