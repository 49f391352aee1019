#include "platform/gtk/gtk_opener.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/once_reply.h"
#include "platform/gtk/compat.h"
#include "platform/gtk/handler_start.h"
#include "platform/gtk/pool_work.h"

namespace tavro::platform_gtk {

struct GtkOpener::Shared {
    explicit Shared(GtkMainLoop& loop) : loop(loop) {}

    // The jobs of GIO's pool come back through it, on the main thread, while it runs.
    GtkMainLoop& loop;
    std::chrono::milliseconds timeout{0};
    // Null when there is no session bus: the folder is opened at once.
    GObjectPtr<GDBusConnection> bus;
    GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
};

namespace {

using Done = std::move_only_function<void(Status)>;
using Clock = std::chrono::steady_clock;

std::string file_uri_of(const std::filesystem::path& path) {
    GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    return uri ? std::string(uri.get()) : std::string();
}

// One reveal on its way, from the look at the file to the file manager's answer (or the start of
// the folder's program). Owned by the callback that runs next.
struct Reveal {
    std::weak_ptr<GtkOpener::Shared> shared;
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

// No file manager that selects files: the program that opens the folder holding the file is
// started (handler_start.h), within what is left of the reveal's time.
void open_folder(std::unique_ptr<Reveal> reveal, const GtkOpener::Shared& shared) {
    const std::string folder = file_uri_of(reveal->absolute.parent_path());
    const auto deadline = reveal->deadline;
    start_handler(shared.loop, folder, shared.bus.get(), shared.cancellable.get(), deadline,
                  [reveal = std::move(reveal), folder](Status opened) {
                      // The opener is gone: nobody is left to answer.
                      if (reveal->shared.expired()) return;
                      if (!opened) {
                          reveal->refuse(with_context("open " + folder, opened.error()));
                          return;
                      }
                      reveal->finish({});
                  });
}

void on_items_shown(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    GError* raw_error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error);
    GErrorPtr error(raw_error);
    auto shared = reveal->shared.lock();
    if (was_cancelled(error.get()) || shared == nullptr) {
        if (reply != nullptr) g_variant_unref(reply);
        return;
    }
    if (reply != nullptr) {
        g_variant_unref(reply);
        reveal->finish({});
        return;
    }
    open_folder(std::move(reveal), *shared);
}

// The file is there: the file manager is asked to show it, in what is left of the reveal's time.
void show_items(std::unique_ptr<Reveal> reveal, GtkOpener::Shared& shared) {
    const std::string uri = file_uri_of(reveal->absolute);
    if (uri.empty()) {
        reveal->refuse("not a local path");
        return;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(reveal->deadline - Clock::now()).count();
    if (!shared.bus || left <= 0) {
        open_folder(std::move(reveal), shared);
        return;
    }
    const char* uris[] = {uri.c_str(), nullptr};
    g_dbus_connection_call(
        shared.bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(std::min<long long>(left, G_MAXINT)),
        shared.cancellable.get(), &on_items_shown, reveal.release());
}

// The errno of stat() on `path`, on a thread of GIO's pool: a file on a mount that is slow to
// answer holds that thread, never the main one.
int look_at_file(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
}

void on_looked_at(std::unique_ptr<Reveal> reveal, int error_number) {
    auto shared = reveal->shared.lock();
    if (shared == nullptr) return;  // the opener is gone
    // A file deleted since: a file manager would take the call and show nothing, or its folder.
    if (error_number != 0) {
        reveal->refuse(files::os_error_text(error_number));
        return;
    }
    show_items(std::move(reveal), *shared);
}

}  // namespace

GtkOpener::GtkOpener(GtkMainLoop& loop, std::chrono::milliseconds timeout)
    : shared_(std::make_shared<Shared>(loop)) {
    shared_->timeout = timeout;
    // The connection the desktop session check has just opened: no other process is waited for.
    shared_->bus = session_bus_sync(nullptr);
}

GtkOpener::~GtkOpener() {
    g_cancellable_cancel(shared_->cancellable.get());
}

void GtkOpener::open_url(std::string_view url, Done done) {
    // Answered even where the opener or the loop goes first: a caller may be waiting for it.
    OnceReply<Status> answer(std::move(done), fail("the program is ending"));
    const auto deadline = Clock::now() + shared_->timeout;
    // The handler is looked for from the main thread, whichever thread asks.
    shared_->loop.post([shared = std::weak_ptr<Shared>(shared_), url = std::string(url), deadline,
                        answer = std::move(answer)]() mutable {
        const auto alive = shared.lock();
        if (alive == nullptr) return;
        start_handler(alive->loop, std::move(url), alive->bus.get(), alive->cancellable.get(),
                      deadline, [answer = std::move(answer)](Status opened) mutable {
                          std::move(answer)(std::move(opened));
                      });
    });
}

void GtkOpener::reveal_path(const std::filesystem::path& path, Done done) {
    std::error_code ignored;
    auto reveal =
        std::make_unique<Reveal>(Reveal{.shared = shared_,
                                        .path = path,
                                        .absolute = std::filesystem::absolute(path, ignored),
                                        .done = std::move(done),
                                        .deadline = Clock::now() + shared_->timeout});
    // The job looks at its own copy of the path; the reveal waits on the main thread.
    std::filesystem::path file = reveal->absolute;
    run_on_pool(
        shared_->loop, "reveal", [file = std::move(file)] { return look_at_file(file); },
        [reveal = std::move(reveal)](int error_number) mutable {
            on_looked_at(std::move(reveal), error_number);
        });
}

}  // namespace tavro::platform_gtk
