#include "platform/gtk/gtk_opener.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "base/files.h"
#include "platform/gtk/compat.h"
#include "platform/linux/desktop_exec.h"
#include "platform/linux/program_start.h"

namespace tavro::platform_gtk {

struct GtkOpener::Reveals {
    std::chrono::milliseconds timeout{0};
    // Null when there is no session bus: the folder is opened at once.
    GObjectPtr<GDBusConnection> bus;
    GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
};

namespace {

using Done = std::move_only_function<void(Status)>;
using Clock = std::chrono::steady_clock;

// The default handler for `uri`; on failure the system's text alone.
Status launch_handler(const std::string& uri) {
    GError* raw_error = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw_error);
    GErrorPtr error(raw_error);
    if (!launched) return fail(error_text(error.get()));
    return {};
}

std::string file_uri_of(const std::filesystem::path& path) {
    GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    return uri ? std::string(uri.get()) : std::string();
}

// One reveal on its way, from the look at the file to the file manager's answer (or the start of
// the folder's program). Owned by the callback that runs next.
struct Reveal {
    std::weak_ptr<GtkOpener::Reveals> reveals;
    std::filesystem::path path;
    std::filesystem::path absolute;
    Done done;
    // The end of the reveal's time limit.
    Clock::time_point deadline;

    void finish(Status outcome) { done(std::move(outcome)); }
    void refuse(std::string_view cause) {
        finish(fail(with_context("reveal " + path.string(), cause)));
    }
};

bool was_cancelled(const GError* error) {
    return error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// What the thread that starts the folder's program is given.
struct FolderLaunch {
    std::string uri;
    // A session bus to send a D-Bus-activated program its request on.
    bool bus = false;
};

void reap_when_ended(GPid, gint, gpointer) {}

// Starts the program of a desktop entry without a copy of this process (start_program): its
// command line with the folder in it, in the entry's working folder when it names one. The child
// is reaped when it ends.
Status spawn_entry(GDesktopAppInfo* entry, const std::string& uri) {
    const char* exec = g_app_info_get_commandline(G_APP_INFO(entry));
    if (exec == nullptr) return fail("the folder's program names no command");
    GCharPtr path(g_filename_from_uri(uri.c_str(), nullptr, nullptr));
    GCharPtr icon(g_desktop_app_info_get_string(entry, "Icon"));
    GCharPtr working_folder(g_desktop_app_info_get_string(entry, "Path"));
    const char* name = g_app_info_get_name(G_APP_INFO(entry));
    const char* file = g_desktop_app_info_get_filename(entry);
    const platform_linux::ExecValues values{.folder_path = path ? path.get() : "",
                                            .folder_uri = uri,
                                            .icon = icon ? icon.get() : "",
                                            .name = name != nullptr ? name : "",
                                            .desktop_file = file != nullptr ? file : ""};
    const auto argv = TAVRO_TRY(platform_linux::exec_arguments(exec, values));
    const pid_t pid = TAVRO_TRY(platform_linux::start_program(
        argv,
        working_folder ? std::filesystem::path(working_folder.get()) : std::filesystem::path()));
    g_child_watch_add(pid, &reap_when_ended, nullptr);
    return {};
}

// On a thread of GIO's pool: finds the program that opens the folder in the task's data and
// starts it, without waiting for it. A program of a desktop entry is started by start_program,
// never by GIO, whose launch copies this whole process (fork) and holds every thread that
// allocates meanwhile. GIO launches only what it launches without a process of its own: a program
// activated over D-Bus, sent its request without a wait for the answer. A program that runs in a
// terminal, or one no desktop entry describes, is left to GIO too.
void start_folder_program(GTask* task, gpointer, gpointer data, GCancellable* cancellable) {
    const auto* launch = static_cast<const FolderLaunch*>(data);
    GObjectPtr<GFile> folder(g_file_new_for_uri(launch->uri.c_str()));
    GError* raw_error = nullptr;
    GObjectPtr<GAppInfo> program(
        g_file_query_default_handler(folder.get(), cancellable, &raw_error));
    if (program == nullptr) {
        g_task_return_error(task, raw_error);
        return;
    }
    if (G_IS_DESKTOP_APP_INFO(program.get())) {
        auto* entry = G_DESKTOP_APP_INFO(program.get());
        const bool over_bus =
            launch->bus && g_desktop_app_info_get_boolean(entry, "DBusActivatable") != FALSE;
        if (!over_bus && g_desktop_app_info_get_boolean(entry, "Terminal") == FALSE) {
            if (auto started = spawn_entry(entry, launch->uri); !started) {
                g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s",
                                        started.error().c_str());
                return;
            }
            g_task_return_boolean(task, TRUE);
            return;
        }
    }
    GList uris{};
    uris.data = const_cast<char*>(launch->uri.c_str());
    if (g_app_info_launch_uris(program.get(), &uris, nullptr, &raw_error) == FALSE) {
        g_task_return_error(task, raw_error);
        return;
    }
    g_task_return_boolean(task, TRUE);
}

void on_folder_opened(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    GError* raw_error = nullptr;
    const gboolean opened = g_task_propagate_boolean(G_TASK(result), &raw_error);
    GErrorPtr error(raw_error);
    // The opener is gone: nobody is left to answer.
    if (was_cancelled(error.get()) || reveal->reveals.expired()) return;
    if (!opened) {
        const std::string folder = file_uri_of(reveal->absolute.parent_path());
        reveal->refuse(with_context("open " + folder, error_text(error.get())));
        return;
    }
    reveal->finish({});
}

// No file manager that selects files: the folder that holds the file is opened.
void open_folder(std::unique_ptr<Reveal> reveal, const GtkOpener::Reveals& reveals) {
    auto* launch = new FolderLaunch{.uri = file_uri_of(reveal->absolute.parent_path()),
                                    .bus = reveals.bus != nullptr};
    // The reveal rides with the callback, which GTask always calls once; the thread reads only the
    // task's own copy of what it needs.
    GTask* task =
        g_task_new(nullptr, reveals.cancellable.get(), &on_folder_opened, reveal.release());
    g_task_set_task_data(task, launch,
                         [](gpointer data) { delete static_cast<FolderLaunch*>(data); });
    g_task_run_in_thread(task, &start_folder_program);
    g_object_unref(task);
}

void on_items_shown(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    GError* raw_error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error);
    GErrorPtr error(raw_error);
    auto reveals = reveal->reveals.lock();
    if (was_cancelled(error.get()) || reveals == nullptr) {
        if (reply != nullptr) g_variant_unref(reply);
        return;
    }
    if (reply != nullptr) {
        g_variant_unref(reply);
        reveal->finish({});
        return;
    }
    open_folder(std::move(reveal), *reveals);
}

// The file is there: the file manager is asked to show it, in what is left of the reveal's time.
void show_items(std::unique_ptr<Reveal> reveal, GtkOpener::Reveals& reveals) {
    const std::string uri = file_uri_of(reveal->absolute);
    if (uri.empty()) {
        reveal->refuse("not a local path");
        return;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(reveal->deadline - Clock::now()).count();
    if (!reveals.bus || left <= 0) {
        open_folder(std::move(reveal), reveals);
        return;
    }
    const char* uris[] = {uri.c_str(), nullptr};
    g_dbus_connection_call(
        reveals.bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(std::min<long long>(left, G_MAXINT)),
        reveals.cancellable.get(), &on_items_shown, reveal.release());
}

// The errno of stat() on the path in the task's data, on a thread of GIO's pool: a file on a
// mount that is slow to answer holds that thread, never the main one.
void look_at_file(GTask* task, gpointer, gpointer data, GCancellable*) {
    const auto* path = static_cast<const std::filesystem::path*>(data);
    struct stat info {};
    const int error_number = ::stat(path->c_str(), &info) == 0 ? 0 : errno;
    g_task_return_int(task, error_number);
}

void on_looked_at(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    GError* raw_error = nullptr;
    const gssize error_number = g_task_propagate_int(G_TASK(result), &raw_error);
    GErrorPtr error(raw_error);
    auto reveals = reveal->reveals.lock();
    if (error || reveals == nullptr) return;  // cancelled: the opener is gone
    // A file deleted since: a file manager would take the call and show nothing, or its folder.
    if (error_number != 0) {
        reveal->refuse(files::os_error_text(static_cast<int>(error_number)));
        return;
    }
    show_items(std::move(reveal), *reveals);
}

}  // namespace

GtkOpener::GtkOpener(std::chrono::milliseconds reveal_timeout)
    : reveals_(std::make_shared<Reveals>()) {
    reveals_->timeout = reveal_timeout;
    // The connection the desktop session check has just opened: no other process is waited for.
    reveals_->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
}

GtkOpener::~GtkOpener() {
    g_cancellable_cancel(reveals_->cancellable.get());
}

Status GtkOpener::open_url(std::string_view url) {
    // Not the link: it may carry what only its handler is meant to see (a sign-in's ticket).
    return launch_handler(std::string(url));
}

void GtkOpener::reveal_path(const std::filesystem::path& path, Done done) {
    std::error_code ignored;
    auto reveal =
        std::make_unique<Reveal>(Reveal{.reveals = reveals_,
                                        .path = path,
                                        .absolute = std::filesystem::absolute(path, ignored),
                                        .done = std::move(done),
                                        .deadline = Clock::now() + reveals_->timeout});
    auto* file = new std::filesystem::path(reveal->absolute);
    // The reveal rides with the callback, which GTask always calls once; the thread reads only the
    // task's own copy of the path.
    GTask* task = g_task_new(nullptr, reveals_->cancellable.get(), &on_looked_at, reveal.release());
    g_task_set_task_data(task, file,
                         [](gpointer data) { delete static_cast<std::filesystem::path*>(data); });
    g_task_run_in_thread(task, &look_at_file);
    g_object_unref(task);
}

}  // namespace tavro::platform_gtk
