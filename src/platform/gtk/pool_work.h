// The one way the GTK backend runs work on a thread of GIO's pool: `run_on_pool(loop, job, work,
// then)` runs `work` there and then `then` with its result on the main thread.
//
// The exit rule. GLib never joins its pool's threads, and the program's end waits for none of
// them (a file on a mount that hangs, a folder program that takes its time, must not hold the end
// of the program), so a job may run on after the loop has ended and the platform is gone. A job
// therefore owns everything it touches:
// - `work` is moved to the pool's thread with its inputs and holds nothing of the platform's: no
//   reference to the loop, a bridge, a window or its lines of turns, and no GTK, WebKit or
//   JavaScriptCore object, which may be let go on the main thread only;
// - its result goes back through the loop's queue (platform::MainQueue), which the job shares and
//   which outlives the loop;
// - `then`, which may hold anything of the main thread's, never leaves the main thread: the loop
//   keeps it until the result comes, runs it there while the loop runs, and destroys it, unrun,
//   with the loop when the loop ended first. A result that comes after the loop has ended is
//   dropped on the job's thread: it is the job's own data.
//
// `job` names the kind of work ("answer", "download", ...) for the pool's watch below.
//
// Threads: run_on_pool on the main thread; `work` on a thread of GIO's pool; `then` on the main
// thread. Errors: none of its own; `work` answers its failures as its result.
#pragma once

#include <glib-object.h>

#include <concepts>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/gtk/gtk_main_loop.h"

namespace tavro::platform_gtk {

// What `then` takes: the result of `work`, or nothing when `work` returns nothing.
template <class Then, class Work>
concept TakesResultOf = std::invocable<Work&> &&
    (std::is_void_v<std::invoke_result_t<Work&>>
         ? std::invocable<Then&>
         : std::invocable<Then&, std::invoke_result_t<Work&>>);

template <class Work, TakesResultOf<Work> Then>
void run_on_pool(GtkMainLoop& loop, std::string_view job, Work work, Then then) {
    using Value = std::invoke_result_t<Work&>;
    using Stored = std::conditional_t<std::is_void_v<Value>, std::monostate, Value>;
    // The one thing the job and its continuation share: the job's own result.
    auto result = std::make_shared<std::optional<Stored>>();
    const auto kept = loop.keep([result, then = std::move(then)]() mutable {
        if constexpr (std::is_void_v<Value>) {
            then();
        } else {
            then(std::move(**result));
        }
    });
    loop.start_pool_job(job, kept, [result, work = std::move(work)]() mutable {
        if constexpr (std::is_void_v<Value>) {
            work();
            result->emplace();
        } else {
            result->emplace(work());
        }
    });
}

// A reference to a GObject of WebKit's that may be let go on the main thread only, carried by work
// that may end elsewhere: a job that reads a request's body stream on its thread and hands it back
// with its result, a download's decision that may be given on any thread. It is let go on the main
// thread; one that ends on any other thread (its result came after the loop had ended, and is
// dropped there) is left unreleased, as GIO leaves the objects of the tasks it never finished: the
// process is ending. Move-only.
template <class T>
class MainThreadRef {
public:
    // Takes a reference of its own. Main thread.
    MainThreadRef(T* object, const GtkMainLoop& loop)
        : object_(static_cast<T*>(g_object_ref(object))), queue_(loop.queue()) {}
    ~MainThreadRef() {
        if (object_ != nullptr && queue_->is_main_thread()) g_object_unref(object_);
    }
    MainThreadRef(MainThreadRef&& other) noexcept
        : object_(std::exchange(other.object_, nullptr)), queue_(other.queue_) {}
    MainThreadRef& operator=(MainThreadRef&&) = delete;
    MainThreadRef(const MainThreadRef&) = delete;
    MainThreadRef& operator=(const MainThreadRef&) = delete;

    [[nodiscard]] T* get() const { return object_; }

private:
    T* object_;
    std::shared_ptr<platform::MainQueue> queue_;
};

// What a test sees of the pool's jobs, on each job's thread: before its work and after it (its
// result not yet on its way back), where it may hold the thread, and once the job has let go of
// everything it held.
class PoolJobWatch {
public:
    virtual ~PoolJobWatch() = default;
    virtual void before_work(std::string_view job) = 0;
    virtual void after_work(std::string_view job) = 0;
    virtual void over(std::string_view job) = 0;
};

// Sets the process's watch of the pool's jobs; nullptr for none (the default). For tests, before
// the jobs they watch start; the watch must outlive them.
void watch_pool_jobs(PoolJobWatch* watch);

}  // namespace tavro::platform_gtk
