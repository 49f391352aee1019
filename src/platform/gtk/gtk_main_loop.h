// The GTK main loop as the runtime's MainLoop: GTK events, WebKit callbacks and the tasks posted
// from other threads all run on the thread that created the loop (the main thread).
//
// Posted tasks wait in one FIFO, the loop's queue, and are run by a single idle source of the
// default GLib context, a bounded batch per dispatch so a flood of tasks cannot starve input and
// painting. The queue is shared (`queue()`): work that may outlive the loop holds it, and tasks
// posted after run() has returned are dropped (destroyed on the posting thread, never run), also
// once the loop itself is gone.
//
// Work handed to GIO's pool comes back here (`run_on_pool`, pool_work.h): the loop keeps each
// job's continuation, on the main thread, until the job's result arrives through the queue; a
// continuation whose result never comes in time (the loop ended first) is destroyed with the loop,
// on the main thread.
//
// While it runs, the loop's thread may not block (base/blocking.h): a blocking call there stops a
// debug build, unless it is allowed by name.
//
// Ownership: the GtkPlatform owns the loop; the queue lives as long as anyone holds it. Thread
// rules: post, quit, is_main_thread and queue from any thread; run on the main thread, once; the
// continuations' keeping (keep, start_pool_job) on the main thread.
#pragma once

#include <glib.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "runtime/platform.h"

namespace tavro::platform_gtk {

class GtkMainLoop final : public platform::MainLoop {
public:
    // On the thread that becomes the main thread, after GTK was initialised.
    GtkMainLoop();
    ~GtkMainLoop() override;
    GtkMainLoop(const GtkMainLoop&) = delete;
    GtkMainLoop& operator=(const GtkMainLoop&) = delete;

    int run() override;
    void quit(int exit_code) override;
    void post(platform::MainTask task) override;
    [[nodiscard]] bool is_main_thread() const override;
    [[nodiscard]] std::shared_ptr<platform::MainQueue> queue() const override;
    // Whether the loop has ended and takes no more tasks (a task posted then is dropped where it
    // was posted). Any thread.
    [[nodiscard]] bool closed() const;

    // --- For run_on_pool (pool_work.h) ---
    // What a pool job runs on its thread; it owns everything it touches.
    using PoolWork = std::move_only_function<void()>;
    // Keeps `continuation` until the job `start_pool_job` starts with the answered number has
    // done its work. Main thread.
    [[nodiscard]] std::uint64_t keep(platform::MainTask continuation);
    // Runs `work` on a thread of GIO's pool (`job` names it, for the pool's watch); then the
    // continuation kept under `kept` runs on the main thread, while the loop runs. Main thread.
    void start_pool_job(std::string_view job, std::uint64_t kept, PoolWork work);

private:
    class Queue;

    static gboolean on_quit(gpointer self);
    void close();
    // Runs the continuation kept under `kept`. Main thread.
    void run_kept(std::uint64_t kept);

    const std::shared_ptr<Queue> queue_;
    GMainLoop* loop_ = nullptr;
    std::optional<int> exit_code_;
    std::mutex exit_mutex_;
    // The continuations of the pool's jobs. Main thread only.
    std::unordered_map<std::uint64_t, platform::MainTask> kept_;
    std::uint64_t next_kept_ = 0;
};

}  // namespace tavro::platform_gtk
