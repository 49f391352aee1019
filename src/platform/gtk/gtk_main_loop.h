// The GTK main loop as the runtime's MainLoop: GTK events, WebKit callbacks and the tasks posted
// from other threads all run on the thread that created the loop (the main thread).
//
// Posted tasks wait in one FIFO and are run by a single idle source of the default GLib context, a
// bounded batch per dispatch so a flood of tasks cannot starve input and painting. Tasks posted
// after run() has returned are dropped (destroyed on the posting thread, never run).
//
// Ownership: the GtkPlatform owns the loop; it must outlive every thread that posts to it, which
// the App's shutdown (runtime stopped first) guarantees. Thread rules: post, quit and
// is_main_thread from any thread; run on the main thread, once.
#pragma once

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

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
    // Whether the loop has ended and takes no more tasks (a task posted then is dropped where it
    // was posted). Any thread.
    [[nodiscard]] bool closed() const;

private:
    static gboolean on_dispatch(gpointer self);
    static gboolean on_quit(gpointer self);
    bool run_batch();
    void close();

    const std::thread::id main_thread_;
    GMainLoop* loop_ = nullptr;

    mutable std::mutex mutex_;
    std::deque<platform::MainTask> tasks_;
    bool dispatch_scheduled_ = false;
    bool closed_ = false;
    std::optional<int> exit_code_;
};

}  // namespace tavro::platform_gtk
