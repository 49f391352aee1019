// The headless main loop: a FIFO of tasks run on the thread that made the loop (the test's thread).
//
// Tests drive it in three ways: `run()` until quit() as the program does, `run_until_idle()` to run
// everything queued (and what those tasks queue) and return, or `run_until(condition, timeout)` to
// wait for work from other threads until a condition holds.
//
// Thread-safety: post(), quit(), is_main_thread() and queue() from any thread; the run functions
// only on the main thread. Tasks left queued when the loop is destroyed are destroyed unrun; the
// queue, which may outlive the loop, is closed then.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/platform.h"

namespace tavro::platform_headless {

class HeadlessMainLoop final : public platform::MainLoop {
public:
    HeadlessMainLoop();
    ~HeadlessMainLoop() override;

    int run() override;
    void quit(int exit_code) override;
    void post(platform::MainTask task) override;
    [[nodiscard]] bool is_main_thread() const override;
    [[nodiscard]] std::shared_ptr<platform::MainQueue> queue() const override { return queue_; }

    // Runs queued tasks until none is left; answers how many ran. Does not wait for other threads.
    std::size_t run_until_idle();
    // Runs tasks as they arrive until `condition()` holds (checked before each wait and after each
    // task) or `timeout` passes; answers whether the condition held.
    bool run_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

    // The exit code given to quit(), once it was called.
    [[nodiscard]] std::optional<int> exit_code() const;
    // Makes the calling thread the main thread (a loop driven from a thread of its own).
    void adopt_current_thread();
    // After this, posted tasks are dropped, as after the end of the program's loop.
    void close();

private:
    // The tasks and what the run functions wait for; shared with whoever holds the queue.
    struct Queue final : platform::MainQueue {
        void post(platform::MainTask task) override;
        [[nodiscard]] bool closed() const override;
        [[nodiscard]] bool is_main_thread() const override;

        mutable std::mutex mutex;
        std::condition_variable wake;
        std::deque<platform::MainTask> tasks;
        std::optional<int> exit_code;
        bool closed_now = false;
        std::thread::id main_thread;
    };

    std::optional<platform::MainTask> next_task(std::unique_lock<std::mutex>& lock);

    const std::shared_ptr<Queue> queue_;
};

}  // namespace tavro::platform_headless
