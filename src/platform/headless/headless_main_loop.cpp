#include "platform/headless/headless_main_loop.h"

#include <algorithm>
#include <utility>

namespace tavro::platform_headless {

HeadlessMainLoop::HeadlessMainLoop() : main_thread_(std::this_thread::get_id()) {}

HeadlessMainLoop::~HeadlessMainLoop() {
    close();
}

int HeadlessMainLoop::run() {
    std::unique_lock lock(mutex_);
    exit_code_.reset();
    while (!exit_code_) {
        wake_.wait(lock, [this] { return exit_code_.has_value() || !tasks_.empty(); });
        if (exit_code_) break;
        auto task = next_task(lock);
        lock.unlock();
        (*task)();
        task.reset();
        lock.lock();
    }
    const int code = *exit_code_;
    lock.unlock();
    // The program's loop has ended: later work is dropped, as on the desktop.
    close();
    return code;
}

void HeadlessMainLoop::quit(int exit_code) {
    {
        std::lock_guard lock(mutex_);
        exit_code_ = exit_code;
    }
    wake_.notify_all();
}

void HeadlessMainLoop::post(platform::MainTask task) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            tasks_.push_back(std::move(task));
            task = nullptr;
        }
    }
    // A dropped task is destroyed here, outside the loop's lock (its captures may post again).
    task = nullptr;
    wake_.notify_all();
}

bool HeadlessMainLoop::is_main_thread() const {
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() == main_thread_;
}

std::size_t HeadlessMainLoop::run_until_idle() {
    std::size_t ran = 0;
    std::unique_lock lock(mutex_);
    while (auto task = next_task(lock)) {
        lock.unlock();
        (*task)();
        task.reset();
        ++ran;
        lock.lock();
    }
    return ran;
}

bool HeadlessMainLoop::run_until(const std::function<bool()>& condition,
                                 std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        run_until_idle();
        if (condition()) return true;
        std::unique_lock lock(mutex_);
        // Wake on new work; the short slice catches conditions that change without posting.
        const auto slice =
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        wake_.wait_until(lock, slice, [this] { return !tasks_.empty(); });
        if (std::chrono::steady_clock::now() >= deadline && tasks_.empty()) {
            lock.unlock();
            return condition();
        }
    }
}

std::optional<int> HeadlessMainLoop::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

void HeadlessMainLoop::adopt_current_thread() {
    std::lock_guard lock(mutex_);
    main_thread_ = std::this_thread::get_id();
}

void HeadlessMainLoop::close() {
    std::deque<platform::MainTask> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(tasks_);
    }
}

std::optional<platform::MainTask> HeadlessMainLoop::next_task(std::unique_lock<std::mutex>&) {
    if (tasks_.empty()) return std::nullopt;
    platform::MainTask task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
}

}  // namespace tavro::platform_headless
