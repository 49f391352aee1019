#include "platform/gtk/scheme_download.h"

#include <gio/gio.h>

#include <filesystem>
#include <memory>
#include <utility>

#include "base/files.h"
#include "base/once_reply.h"
#include "platform/gtk/pool_work.h"

namespace tavro::platform_gtk {
namespace {

struct SchemeDownload {
    std::function<void(const platform::DownloadEvent&)> finished;
    std::string uri;
    std::string destination;
    std::shared_ptr<UnfinishedDownloads> unfinished;
};

using DownloadPtr = std::shared_ptr<SchemeDownload>;

void finish(const DownloadPtr& download, bool succeeded) {
    platform::DownloadEvent event{.stage = platform::DownloadEvent::Stage::Finished,
                                  .source_url = download->uri,
                                  .destination = download->destination,
                                  .succeeded = succeeded};
    if (download->finished) download->finished(event);
}

// A new file with every byte of `body` under `path`, or no file there at all. Runs on a thread of
// GIO's pool.
bool write_new_file(const std::string& path, const platform::Bytes& body,
                    UnfinishedDownloads& unfinished) {
    const std::filesystem::path destination(path);
    const std::string temporary =
        files::write_atomic_temporary_name(destination.filename().string());
    const std::string temporary_path = (destination.parent_path() / temporary).string();
    if (!unfinished.add(temporary_path)) return false;
    const Status written = files::write_new_user_file(
        destination, temporary,
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    unfinished.remove(temporary_path);
    return written.has_value();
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
        [path = download->destination, body = std::move(response.body),
         unfinished = download->unfinished] { return write_new_file(path, body, *unfinished); },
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

bool UnfinishedDownloads::add(const std::string& temporary) {
    std::lock_guard lock(mutex_);
    if (abandoned_) return false;
    temporaries_.insert(temporary);
    return true;
}

void UnfinishedDownloads::remove(const std::string& temporary) {
    std::lock_guard lock(mutex_);
    temporaries_.erase(temporary);
}

void UnfinishedDownloads::abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    // Its write, still going on, fails to give the file its name: the name it writes under is
    // gone. One it has given already is not there to remove.
    for (const std::string& temporary : temporaries_) {
        (void)files::remove_file(temporary, files::IfMissing::Succeed);  // best effort at the end
    }
    temporaries_.clear();
}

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

void start_scheme_download(GtkMainLoop& loop, std::shared_ptr<UnfinishedDownloads> unfinished,
                           platform::SchemeHandler handler, const platform::WebviewHooks& hooks,
                           std::string uri, std::string webview_label) {
    if (!hooks.on_download_requested || !handler) return;
    // Requested, without a proposed name: no response has named the file. The download goes on
    // once the hook has decided where (on the main thread, whichever thread decided).
    platform::DownloadEvent requested{.stage = platform::DownloadEvent::Stage::Requested,
                                      .source_url = uri};
    hooks.on_download_requested(
        std::move(requested),
        platform::download_decision(
            [&loop, queue = loop.queue(), handler = std::move(handler),
             finished = hooks.on_download_finished, uri, webview_label = std::move(webview_label),
             unfinished = std::move(unfinished)](std::optional<std::string> destination) mutable {
                platform::run_or_post(*queue, [&loop, handler = std::move(handler),
                                               finished = std::move(finished), uri = std::move(uri),
                                               webview_label = std::move(webview_label),
                                               destination = std::move(destination),
                                               unfinished = std::move(unfinished)]() mutable {
                    if (!destination || destination->empty() ||
                        !std::filesystem::path(*destination).is_absolute()) {
                        return;
                    }
                    auto download = std::make_shared<SchemeDownload>(SchemeDownload{
                        std::move(finished), uri, std::move(*destination), std::move(unfinished)});
                    handler(platform::SchemeRequest{.method = "GET",
                                                    .url = std::move(uri),
                                                    .headers = {},
                                                    .webview_label = std::move(webview_label)},
                            download_responder(loop, std::move(download)));
                });
            }));
}

}  // namespace tavro::platform_gtk
