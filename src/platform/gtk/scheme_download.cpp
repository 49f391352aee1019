#include "platform/gtk/scheme_download.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <utility>

#include "base/fd.h"
#include "base/once_reply.h"
#include "platform/gtk/pool_work.h"

namespace tavro::platform_gtk {
namespace {

struct SchemeDownload {
    std::function<void(const platform::DownloadEvent&)> finished;
    std::string uri;
    std::string destination;
};

using DownloadPtr = std::shared_ptr<SchemeDownload>;

void finish(const DownloadPtr& download, bool succeeded) {
    platform::DownloadEvent event{.stage = platform::DownloadEvent::Stage::Finished,
                                  .source_url = download->uri,
                                  .destination = download->destination,
                                  .succeeded = succeeded};
    if (download->finished) download->finished(event);
}

// A new file with every byte of `body`, or no file at all. Runs on a thread of GIO's pool.
bool write_new_file(const std::string& path, const platform::Bytes& body) {
    files::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd.valid()) return false;
    const int write_error = files::write_all(fd.get(), body);
    const bool written = write_error == 0 && fd.close_reporting_errno() == 0;
    if (!written) ::unlink(path.c_str());
    return written;
}

void on_response(GtkMainLoop& loop, const DownloadPtr& download,
                 platform::SchemeResponse response) {
    if (response.status < 200 || response.status > 299) {
        finish(download, false);
        return;
    }
    // The job takes the path and the body, never the download (the hook lives on the main
    // thread): the file is written while the main thread goes on.
    run_on_pool(
        loop, "download",
        [path = download->destination, body = std::move(response.body)] {
            return write_new_file(path, body);
        },
        [download](bool written) { finish(download, written); });
}

// The run-once responder given to the scheme's handler; dropped unanswered, the download fails.
// It may be answered (or dropped) on any thread, also after the loop is gone: it holds the loop's
// queue, and reaches the loop only from the main thread while the loop runs.
platform::SchemeResponder download_responder(GtkMainLoop& loop, DownloadPtr download) {
    return platform::SchemeResponder(
        [&loop, queue = loop.queue(),
         download = std::move(download)](platform::SchemeResponse response) mutable {
            platform::run_or_post(*queue, [&loop, download = std::move(download),
                                           response = std::move(response)]() mutable {
                on_response(loop, download, std::move(response));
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
                           const platform::WebviewHooks& hooks, std::string uri,
                           std::string webview_label) {
    if (!hooks.on_download_requested || !handler) return;
    // Requested, without a proposed name: no response has named the file. The download goes on
    // once the hook has decided where (on the main thread, whichever thread decided).
    platform::DownloadEvent requested{.stage = platform::DownloadEvent::Stage::Requested,
                                      .source_url = uri};
    hooks.on_download_requested(
        std::move(requested),
        platform::download_decision([&loop, queue = loop.queue(), handler = std::move(handler),
                                     finished = hooks.on_download_finished, uri,
                                     webview_label = std::move(webview_label)](
                                        std::optional<std::string> destination) mutable {
            platform::run_or_post(
                *queue, [&loop, handler = std::move(handler), finished = std::move(finished),
                         uri = std::move(uri), webview_label = std::move(webview_label),
                         destination = std::move(destination)]() mutable {
                    if (!destination || destination->empty() ||
                        !std::filesystem::path(*destination).is_absolute()) {
                        return;
                    }
                    auto download = std::make_shared<SchemeDownload>(
                        SchemeDownload{std::move(finished), uri, std::move(*destination)});
                    handler(platform::SchemeRequest{.method = "GET",
                                                    .url = std::move(uri),
                                                    .headers = {},
                                                    .webview_label = std::move(webview_label)},
                            download_responder(loop, std::move(download)));
                });
        }));
}

}  // namespace tavro::platform_gtk
