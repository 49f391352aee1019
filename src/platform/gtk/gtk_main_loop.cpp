#include "platform/gtk/gtk_main_loop.h"

#include <utility>

namespace tavro::platform_gtk {
namespace {

// Tasks run per dispatch of the idle source before GTK gets its turn again.
constexpr int kTasksPerDispatch = 64;

}  // namespace

GtkMainLoop::GtkMainLoop()
    : main_thread_(std::this_thread::get_id()), loop_(g_main_loop_new(nullptr, FALSE)) {}

GtkMainLoop::~GtkMainLoop() {
    close();
    // A dispatch still scheduled would call into a destroyed loop.
    while (g_source_remove_by_user_data(this)) {
    }
    g_main_loop_unref(loop_);
}

int GtkMainLoop::run() {
    g_main_loop_run(loop_);
    close();
    std::lock_guard lock(mutex_);
    return exit_code_.value_or(0);
}

void GtkMainLoop::quit(int exit_code) {
    {
        std::lock_guard lock(mutex_);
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
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            tasks_.push_back(std::move(task));
            task = nullptr;
            schedule = !std::exchange(dispatch_scheduled_, true);
        }
    }
    // A dropped task is destroyed here, outside the lock: its captures may post again.
    task = nullptr;
    if (schedule) {
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkMainLoop::on_dispatch, this, nullptr);
    }
}

bool GtkMainLoop::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool GtkMainLoop::is_main_thread() const {
    return std::this_thread::get_id() == main_thread_;
}

gboolean GtkMainLoop::on_dispatch(gpointer self) {
    return static_cast<GtkMainLoop*>(self)->run_batch() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

bool GtkMainLoop::run_batch() {
    for (int ran = 0; ran < kTasksPerDispatch; ++ran) {
        platform::MainTask task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) {
                dispatch_scheduled_ = false;
                return false;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
    return true;
}

void GtkMainLoop::close() {
    std::deque<platform::MainTask> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(tasks_);
    }
}

}  // namespace tavro::platform_gtk
