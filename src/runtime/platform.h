// The platform interface: everything the shell needs from the desktop, behind small abstract
// classes, and the main loop that drives the main thread.
//
// One `Platform` object per process (the GTK desktop backend, or the headless backend for tests and
// automation), owned by App. Each facility is reached through an accessor; the object behind it
// lives as long as the Platform.
//
// Thread rules: `MainLoop::post`, `is_main_thread` and `quit` are callable from any thread; `run`
// only on the thread that becomes the main thread; a `MainQueue` from any thread, for as long as
// anyone holds it. The rules of the other facilities are in their headers.
//
// Errors: values with display texts (base/errors.h); no method throws.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <source_location>
#include <string_view>
#include <utility>

#include "runtime/platform_desktop.h"
#include "runtime/platform_system.h"
#include "runtime/platform_window.h"

namespace tavro::platform {

// A task for the main thread. Run once.
using MainTask = std::move_only_function<void()>;

// The main loop's queue of tasks, for work that may outlive the loop: a job on a thread that nobody
// joins (GIO's pool), or a line of turns that such a job fills, holds it rather than the loop, and
// may post to it and ask it at any time, also once the loop has ended and is gone. From the end of
// the loop on it is closed: a task posted then is dropped (destroyed on the posting thread, never
// run). Any thread.
class MainQueue {
public:
    virtual ~MainQueue() = default;
    // Queues a task for the main thread, in order with every task posted to the loop; dropped once
    // closed.
    virtual void post(MainTask task) = 0;
    // Whether the loop has ended (and takes no more tasks).
    [[nodiscard]] virtual bool closed() const = 0;
    // True on the main thread.
    [[nodiscard]] virtual bool is_main_thread() const = 0;
};

class MainLoop {
public:
    virtual ~MainLoop() = default;

    // Runs tasks and platform events on the calling thread until quit(); answers the exit code.
    virtual int run() = 0;
    // Ends run() with `exit_code` once the task running now has returned. Any thread.
    virtual void quit(int exit_code) = 0;
    // Queues a task; tasks run in the order they were posted, one at a time, on the main thread. A
    // task posted after the loop has ended is dropped (destroyed on the calling thread, never run).
    // Any thread.
    virtual void post(MainTask task) = 0;
    // True on the main thread. Any thread.
    [[nodiscard]] virtual bool is_main_thread() const = 0;
    // The loop's queue, shared with whoever must be able to post after the loop is gone. Any
    // thread.
    [[nodiscard]] virtual std::shared_ptr<MainQueue> queue() const = 0;
};

// Runs `task` at once when called on the main thread; from any other thread posts it there (where
// it is dropped, as `post` drops it, once the loop has ended). Any thread.
inline void run_or_post(MainLoop& loop, MainTask task) {
    if (loop.is_main_thread()) {
        task();
        return;
    }
    loop.post(std::move(task));
}

// The same through the loop's queue, for whoever may outlive the loop. Any thread.
inline void run_or_post(MainQueue& queue, MainTask task) {
    if (queue.is_main_thread()) {
        task();
        return;
    }
    queue.post(std::move(task));
}

// The check of a function whose contract says "main thread": in a debug build a call from any other
// thread is a line on standard error naming the function, then an abort; a release build checks
// nothing. Any thread.
inline void assert_main_thread(bool on_main_thread,
                               std::source_location where = std::source_location::current()) {
#ifndef NDEBUG
    if (on_main_thread) return;
    std::fprintf(stderr, "[runtime] %s runs on the main thread only, and was called off it\n",
                 where.function_name());
    std::abort();
#else
    (void)on_main_thread;  // Checked in debug builds only.
    (void)where;
#endif
}
inline void assert_main_thread(const MainLoop& loop,
                               std::source_location where = std::source_location::current()) {
    assert_main_thread(loop.is_main_thread(), where);
}
inline void assert_main_thread(const MainQueue& queue,
                               std::source_location where = std::source_location::current()) {
    assert_main_thread(queue.is_main_thread(), where);
}

class Platform {
public:
    virtual ~Platform() = default;

    // The operating system's name as the page sees it ("linux").
    [[nodiscard]] virtual std::string_view os_name() const = 0;

    virtual MainLoop& main_loop() = 0;
    virtual WindowManager& windows() = 0;
    virtual TrayHost& tray() = 0;
    virtual Notifier& notifier() = 0;
    virtual Dialogs& dialogs() = 0;
    virtual Opener& opener() = 0;
    virtual CredentialStore& credentials() = 0;
    virtual KnownFolders& known_folders() = 0;
    virtual FileMarks& file_marks() = 0;
    virtual TerminationRequests& termination_requests() = 0;
};

}  // namespace tavro::platform
