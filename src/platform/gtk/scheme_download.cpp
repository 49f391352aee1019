#include "platform/gtk/scheme_download.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <utility>

#include "base/fd.h"
#include "base/once_reply.h"

namespace tavro::platform_gtk {
namespace {

struct SchemeDownload {
    std::function<bool(platform::DownloadEvent&)> hook;
    std::string uri;
    std::string destination;
    platform::Bytes body;
};

using DownloadPtr = std::shared_ptr<SchemeDownload>;

void finish(const DownloadPtr& download, bool succeeded) {
    platform::DownloadEvent event{.stage = platform::DownloadEvent::Stage::Finished,
                                  .source_url = download->uri,
                                  .destination = download->destination,
                                  .succeeded = succeeded};
    // Nothing is left to refuse: the answer decides nothing.
    (void)download->hook(event);  // nothing left to refuse
}

// A new file with every byte of `body`, or no file at all. Runs on a GLib worker thread.
bool write_new_file(const std::string& path, const platform::Bytes& body) {
    files::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd.valid()) return false;
    const int write_error = files::write_all(fd.get(), body);
    const bool written = write_error == 0 && fd.close_reporting_errno() == 0;
    if (!written) ::unlink(path.c_str());
    return written;
}

void on_written(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<DownloadPtr> download(static_cast<DownloadPtr*>(data));
    const bool succeeded = g_task_propagate_boolean(G_TASK(result), nullptr) != FALSE;
    (*download)->body.clear();
    finish(*download, succeeded);
}

void write_in_background(DownloadPtr download) {
    // The callback runs in this thread's main context: the main thread's.
    GTask* task = g_task_new(nullptr, nullptr, &on_written, new DownloadPtr(download));
    g_task_set_task_data(task, new DownloadPtr(std::move(download)),
                         [](gpointer data) { delete static_cast<DownloadPtr*>(data); });
    g_task_run_in_thread(task, [](GTask* running, gpointer, gpointer data, GCancellable*) {
        const auto& held = *static_cast<DownloadPtr*>(data);
        g_task_return_boolean(running, write_new_file(held->destination, held->body));
    });
    g_object_unref(task);
}

void on_response(const DownloadPtr& download, platform::SchemeResponse response) {
    if (response.status < 200 || response.status > 299) {
        finish(download, false);
        return;
    }
    download->body = std::move(response.body);
    write_in_background(download);
}

// The run-once responder given to the scheme's handler; dropped unanswered, the download fails.
OnceReply<platform::SchemeResponse> download_responder(GtkMainLoop& loop, DownloadPtr download) {
    return OnceReply<platform::SchemeResponse>(
        [&loop, download = std::move(download)](platform::SchemeResponse response) mutable {
            platform::run_or_post(
                loop, [download = std::move(download), response = std::move(response)]() mutable {
                    on_response(download, std::move(response));
                });
        },
        {500, {}, {}});
}

}  // namespace

std::string uri_scheme(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme;
    for (char c : uri.substr(0, colon)) {
        if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return {};
        scheme.push_back(g_ascii_tolower(c));
    }
    return g_ascii_isalpha(scheme.front()) ? scheme : std::string();
}

void start_scheme_download(GtkMainLoop& loop, platform::SchemeHandler handler,
                           std::function<bool(platform::DownloadEvent&)> hook, std::string uri,
                           std::string webview_label) {
    if (!hook || !handler) return;
    // Requested, without a proposed name: no response has named the file.
    platform::DownloadEvent requested{.stage = platform::DownloadEvent::Stage::Requested,
                                      .source_url = uri};
    if (!hook(requested) || requested.destination.empty() ||
        !std::filesystem::path(requested.destination).is_absolute()) {
        return;
    }
    auto download = std::make_shared<SchemeDownload>(
        SchemeDownload{std::move(hook), uri, std::move(requested.destination), {}});
    handler(platform::SchemeRequest{.method = "GET",
                                    .url = std::move(uri),
                                    .headers = {},
                                    .webview_label = std::move(webview_label)},
            download_responder(loop, std::move(download)));
}

}  // namespace tavro::platform_gtk
