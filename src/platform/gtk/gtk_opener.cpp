#include "platform/gtk/gtk_opener.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "base/files.h"
#include "platform/gtk/compat.h"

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

// On a thread of GIO's pool: finds the program that opens the folder in the task's data (a URI)
// and starts it, as GIO's own launch does but away from the main thread: the copy of this process
// that starting a program makes holds the thread that makes it. A program that is activated over
// D-Bus is sent its request without a wait for the answer.
void start_folder_program(GTask* task, gpointer, gpointer data, GCancellable* cancellable) {
    const auto* uri = static_cast<const std::string*>(data);
    GObjectPtr<GFile> folder(g_file_new_for_uri(uri->c_str()));
    GError* raw_error = nullptr;
    GObjectPtr<GAppInfo> program(
        g_file_query_default_handler(folder.get(), cancellable, &raw_error));
    if (program == nullptr) {
        g_task_return_error(task, raw_error);
        return;
    }
    GList uris{};
    uris.data = const_cast<char*>(uri->c_str());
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
void open_folder(std::unique_ptr<Reveal> reveal, GCancellable* cancellable) {
    auto* folder = new std::string(file_uri_of(reveal->absolute.parent_path()));
    // The reveal rides with the callback, which GTask always calls once; the thread reads only the
    // task's own copy of the folder's URI.
    GTask* task = g_task_new(nullptr, cancellable, &on_folder_opened, reveal.release());
    g_task_set_task_data(task, folder, [](gpointer uri) { delete static_cast<std::string*>(uri); });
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
    open_folder(std::move(reveal), reveals->cancellable.get());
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
        open_folder(std::move(reveal), reveals.cancellable.get());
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
