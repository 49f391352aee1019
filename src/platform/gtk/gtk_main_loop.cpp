#include "platform/gtk/gtk_main_loop.h"

#include <gio/gio.h>

#include <atomic>
#include <string>
#include <utility>

#include "base/blocking.h"
#include "platform/gtk/pool_work.h"

namespace tavro::platform_gtk {
namespace {

// Tasks run per dispatch of the idle source before GTK gets its turn again.
constexpr int kTasksPerDispatch = 64;

std::atomic<PoolJobWatch*> pool_job_watch{nullptr};

}  // namespace

void watch_pool_jobs(PoolJobWatch* watch) {
    pool_job_watch.store(watch);
}

// The FIFO of posted tasks and the idle source that runs them. Shared with every holder of the
// loop's queue; it refers to nothing of the loop's, so it may outlive it.
class GtkMainLoop::Queue final : public platform::MainQueue,
                                 public std::enable_shared_from_this<Queue> {
public:
    Queue() : main_thread_(std::this_thread::get_id()) {}

    void post(platform::MainTask task) override {
        {
            std::lock_guard lock(mutex_);
            if (!closed_) {
                tasks_.push_back(std::move(task));
                task = nullptr;
                // Under the lock, so that close() sees every source it must remove. The source
                // holds the queue: one left in the context after the loop is gone runs nothing.
                if (source_ == 0) {
                    source_ = g_idle_add_full(
                        G_PRIORITY_DEFAULT, &Queue::on_dispatch,
                        new std::shared_ptr<Queue>(shared_from_this()),
                        [](gpointer held) { delete static_cast<std::shared_ptr<Queue>*>(held); });
                }
            }
        }
        // A dropped task is destroyed here, outside the lock: its captures may post again.
        task = nullptr;
    }

    [[nodiscard]] bool closed() const override {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    [[nodiscard]] bool is_main_thread() const override {
        return std::this_thread::get_id() == main_thread_;
    }

    // Takes no more tasks; drops those waiting (on this thread) and the source that would run
    // them. Main thread.
    void close() {
        std::deque<platform::MainTask> dropped;
        guint source = 0;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(tasks_);
            source = std::exchange(source_, 0);
        }
        if (source != 0) g_source_remove(source);
    }

private:
    static gboolean on_dispatch(gpointer held) {
        return (*static_cast<std::shared_ptr<Queue>*>(held))->run_batch() ? G_SOURCE_CONTINUE
                                                                          : G_SOURCE_REMOVE;
    }

    bool run_batch() {
        for (int ran = 0; ran < kTasksPerDispatch; ++ran) {
            platform::MainTask task;
            {
                std::lock_guard lock(mutex_);
                if (tasks_.empty()) {
                    source_ = 0;
                    return false;
                }
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
        return true;
    }

    const std::thread::id main_thread_;
    mutable std::mutex mutex_;
    std::deque<platform::MainTask> tasks_;
    // The idle source that runs the tasks, while one is scheduled.
    guint source_ = 0;
    bool closed_ = false;
};

GtkMainLoop::GtkMainLoop()
    : queue_(std::make_shared<Queue>()), loop_(g_main_loop_new(nullptr, FALSE)) {}

GtkMainLoop::~GtkMainLoop() {
    close();
    // A quit still scheduled would call into a destroyed loop.
    while (g_source_remove_by_user_data(this)) {
    }
    // The continuations whose results did not come in time go here, on the main thread, with
    // what they hold of it.
    std::unordered_map<std::uint64_t, platform::MainTask> dropped;
    dropped.swap(kept_);
    dropped.clear();
    g_main_loop_unref(loop_);
}

int GtkMainLoop::run() {
    {
        // Everything the loop runs on this thread: GTK's events, WebKit's callbacks, the tasks.
        const ScopedDisallowBlocking no_blocking("the GTK main loop");
        g_main_loop_run(loop_);
    }
    close();
    std::lock_guard lock(exit_mutex_);
    return exit_code_.value_or(0);
}

void GtkMainLoop::quit(int exit_code) {
    {
        std::lock_guard lock(exit_mutex_);
        if (!exit_code_) exit_code_ = exit_code;
    }
    // The loop itself ends the run: a quit() that comes before run() (or races with its start)
    // would otherwise be forgotten by g_main_loop_run.
    g_idle_add_full(G_PRIORITY_HIGH, &GtkMainLoop::on_quit, this, nullptr);
}

gboolean GtkMainLoop::on_quit(gpointer self) {
    g_main_loop_quit(static_cast<GtkMainLoop*>(self)->loop_);
    return G_SOURCE_REMOVE;
}

void GtkMainLoop::post(platform::MainTask task) {
    queue_->post(std::move(task));
}

std::shared_ptr<platform::MainQueue> GtkMainLoop::queue() const {
    return queue_;
}

bool GtkMainLoop::closed() const {
    return queue_->closed();
}

bool GtkMainLoop::is_main_thread() const {
    return queue_->is_main_thread();
}

void GtkMainLoop::close() {
    queue_->close();
}

std::uint64_t GtkMainLoop::keep(platform::MainTask continuation) {
    platform::assert_main_thread(*this);
    const std::uint64_t kept = next_kept_++;
    kept_.emplace(kept, std::move(continuation));
    return kept;
}

void GtkMainLoop::run_kept(std::uint64_t kept) {
    const auto found = kept_.find(kept);
    if (found == kept_.end()) return;
    platform::MainTask continuation = std::move(found->second);
    kept_.erase(found);
    continuation();
}

namespace {

// A job as its thread takes it: the work, what it is, and the way back.
struct PoolJob {
    std::string name;
    GtkMainLoop::PoolWork work;
    std::shared_ptr<platform::MainQueue> queue;
    // Runs the continuation; it reaches the loop only from the queue, which runs nothing once the
    // loop has ended (before the loop is destroyed).
    platform::MainTask back;
};

void run_pool_job(GTask* task, gpointer, gpointer data, GCancellable*) {
    // Taken out, so that what it holds ends here rather than with the task.
    PoolJob job = std::move(*static_cast<PoolJob*>(data));
    PoolJobWatch* watch = pool_job_watch.load();
    if (watch != nullptr) watch->before_work(job.name);
    job.work();
    job.work = nullptr;
    if (watch != nullptr) watch->after_work(job.name);
    job.queue->post(std::move(job.back));
    job.queue.reset();
    if (watch != nullptr) watch->over(job.name);
    g_task_return_boolean(task, TRUE);
}

}  // namespace

void GtkMainLoop::start_pool_job(std::string_view job, std::uint64_t kept, PoolWork work) {
    platform::assert_main_thread(*this);
    auto* held = new PoolJob{
        .name = std::string(job), .work = std::move(work), .queue = queue_, .back = [this, kept] {
            run_kept(kept);
        }};
    GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
    g_task_set_task_data(task, held, [](gpointer data) { delete static_cast<PoolJob*>(data); });
    g_task_run_in_thread(task, &run_pool_job);
    g_object_unref(task);
}

}  // namespace tavro::platform_gtk
