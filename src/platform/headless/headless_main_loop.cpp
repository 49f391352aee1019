#include "platform/headless/headless_main_loop.h"

#include <algorithm>
#include <utility>

#include "base/blocking.h"

namespace tavro::platform_headless {

HeadlessMainLoop::HeadlessMainLoop() : queue_(std::make_shared<Queue>()) {
    queue_->main_thread = std::this_thread::get_id();
}

HeadlessMainLoop::~HeadlessMainLoop() {
    close();
}

int HeadlessMainLoop::run() {
    // As the desktop's loop, its thread may not block while it runs the tasks.
    const ScopedDisallowBlocking no_blocking("the main loop");
    // A quit that came before the run (a worker's, while the loop was not running) ends it at
    // once, as on the desktop's loop; it is not forgotten.
    std::unique_lock lock(queue_->mutex);
    while (!queue_->exit_code) {
        queue_->wake.wait(
            lock, [this] { return queue_->exit_code.has_value() || !queue_->tasks.empty(); });
        if (queue_->exit_code) break;
        auto task = next_task(lock);
        lock.unlock();
        (*task)();
        task.reset();
        lock.lock();
    }
    const int code = *queue_->exit_code;
    lock.unlock();
    // The program's loop has ended: later work is dropped, as on the desktop.
    close();
    return code;
}

void HeadlessMainLoop::quit(int exit_code) {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->exit_code = exit_code;
    }
    queue_->wake.notify_all();
}

void HeadlessMainLoop::post(platform::MainTask task) {
    queue_->post(std::move(task));
}

void HeadlessMainLoop::Queue::post(platform::MainTask task) {
    {
        std::lock_guard lock(mutex);
        if (!closed_now) {
            tasks.push_back(std::move(task));
            task = nullptr;
        }
    }
    // A dropped task is destroyed here, outside the loop's lock (its captures may post again).
    task = nullptr;
    wake.notify_all();
}

bool HeadlessMainLoop::Queue::closed() const {
    std::lock_guard lock(mutex);
    return closed_now;
}

bool HeadlessMainLoop::Queue::is_main_thread() const {
    std::lock_guard lock(mutex);
    return std::this_thread::get_id() == main_thread;
}

bool HeadlessMainLoop::is_main_thread() const {
    return queue_->is_main_thread();
}

std::size_t HeadlessMainLoop::run_until_idle() {
    const ScopedDisallowBlocking no_blocking("the main loop");
    std::size_t ran = 0;
    std::unique_lock lock(queue_->mutex);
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
        std::unique_lock lock(queue_->mutex);
        // Wake on new work; the short slice catches conditions that change without posting.
        const auto slice =
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        queue_->wake.wait_until(lock, slice, [this] { return !queue_->tasks.empty(); });
        if (std::chrono::steady_clock::now() >= deadline && queue_->tasks.empty()) {
            lock.unlock();
            return condition();
        }
    }
}

std::optional<int> HeadlessMainLoop::exit_code() const {
    std::lock_guard lock(queue_->mutex);
    return queue_->exit_code;
}

void HeadlessMainLoop::adopt_current_thread() {
    std::lock_guard lock(queue_->mutex);
    queue_->main_thread = std::this_thread::get_id();
}

void HeadlessMainLoop::close() {
    std::deque<platform::MainTask> dropped;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->closed_now = true;
        dropped.swap(queue_->tasks);
    }
}

std::optional<platform::MainTask> HeadlessMainLoop::next_task(std::unique_lock<std::mutex>&) {
    if (queue_->tasks.empty()) return std::nullopt;
    platform::MainTask task = std::move(queue_->tasks.front());
    queue_->tasks.pop_front();
    return task;
}

}  // namespace tavro::platform_headless
