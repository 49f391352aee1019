#include "shell/downloads/downloads.h"

#include "base/diagnostics.h"
#include "base/files.h"
#include "base/text.h"
#include "base/url.h"
#include "config/service_hosts.h"
#include "shell/downloads/file_names.h"

namespace tavro::shell {

namespace {

// The last path segment of a URL with a hierarchical path, before percent-decoding.
std::string_view last_path_segment(const Url& url) {
    if (url.has_opaque_path()) return {};
    const std::string_view path = url.pathname();
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string service_origin_mark() {
    return std::string(config::kWebOrigin) + "/";
}

}  // namespace

Result<std::filesystem::path> downloads_folder(App& app) {
    return downloads_folder(app.platform().known_folders());
}

Result<std::filesystem::path> downloads_folder(const platform::KnownFolders& folders) {
    auto folder = folders.downloads();
    if (!folder) return folder;
    // A fresh account may not have the folder yet. One that cannot be made is left to whoever
    // writes into it, whose failure names it.
    (void)files::create_user_dir(*folder);
    return folder;
}

std::string suggested_download_name(std::string_view proposed_destination,
                                    std::string_view source_url) {
    const std::filesystem::path proposed{std::string(proposed_destination)};
    const std::string component = proposed.filename().native();
    if (!component.empty() && component != "." && component != ".." &&
        text::is_valid_utf8(component)) {
        return component;
    }
    auto url = Url::parse(source_url);
    if (!url) return {};
    return percent_decode_name(last_path_segment(*url));
}

std::string mark_origin_url(std::string_view source_url) {
    auto url = Url::parse(source_url);
    if (!url) return service_origin_mark();
    const std::string_view scheme = url->scheme();
    if (scheme == "http" || scheme == "https") {
        std::string marked = std::string(url->protocol()) + "//" + std::string(url->host()) +
                             std::string(url->pathname());
        if (marked.size() > kMaxMarkedUrlBytes) marked = url->origin() + "/";
        return marked;
    }
    if (scheme == "blob") {
        // A blob made by a page of the web has that page's origin; one made by the front end
        // (origin "null" here, as app: is not a web scheme) is the service's content.
        const std::string origin = url->origin();
        if (origin.starts_with("http://") || origin.starts_with("https://")) return origin + "/";
    }
    return service_origin_mark();
}

void mark_internet_zone(App& app, const std::filesystem::path& path, std::string_view source_url) {
    mark_internet_zone(app.platform().file_marks(), path, source_url);
}

void mark_internet_zone(platform::FileMarks& marks, const std::filesystem::path& path,
                        std::string_view source_url) {
    // 1. Write the mark.
    auto marked = marks.mark_downloaded(path, mark_origin_url(source_url));
    // 2. A failure is only reported; the file and its entry in SavedFiles stay as they are.
    if (!marked) {
        print_diagnostic(DiagTag::Downloads, "could not mark " + text::utf8_lossy(path.native()) +
                                                 " as downloaded: " + marked.error());
    }
}

void remember_saved_file(App& app, std::string_view path) {
    auto saved = app.try_state<SavedFiles>();
    if (saved == nullptr) return;
    (void)saved->remember(path);  // poisoned: only this file is not remembered
}

nlohmann::ordered_json download_payload(bool ok, std::string_view path) {
    nlohmann::ordered_json payload;
    payload["ok"] = ok;
    payload["name"] = nullptr;
    payload["path"] = nullptr;
    if (path.empty()) return payload;
    const std::string name = std::filesystem::path(std::string(path)).filename().native();
    if (!name.empty() && text::is_valid_utf8(name)) payload["name"] = name;
    payload["path"] = text::utf8_lossy(path);
    return payload;
}

std::optional<std::string> download_destination(const platform::KnownFolders& folders,
                                                SavedFiles* saved,
                                                const platform::DownloadEvent& requested) {
    // 1. The Downloads folder; without one the download is refused, silently.
    auto folder = downloads_folder(folders);
    if (!folder) return std::nullopt;
    // 2. The name.
    const std::string name =
        sanitize_file_name(suggested_download_name(requested.destination, requested.source_url));
    // 3. A path nobody takes yet, directly in the folder.
    const std::filesystem::path chosen = choose_free_path(*folder, name);
    // 4. Remember it, then send the webview there.
    if (saved != nullptr) (void)saved->remember(chosen.native());  // poisoned: not remembered
    return chosen.native();
}

void handle_download_requested(App& app, platform::DownloadEvent requested,
                               platform::DownloadDecision decide) {
    // The job uses the platform's known folders, which the App's shutdown outlives its pool for,
    // and the remembered files' state, shared; never the App itself.
    (void)app.runtime().blocking_pool().submit(  // refused: the decision goes, refusing
        [&folders = app.platform().known_folders(), saved = app.try_state<SavedFiles>(),
         requested = std::move(requested), decide = std::move(decide)]() mutable {
            std::move(decide)(download_destination(folders, saved.get(), requested));
        });
}

void handle_download_finished(App& app, const platform::DownloadEvent& finished) {
    // The mark is written on the blocking pool (the platform's file marks outlive its jobs, as
    // the known folders do); the event goes out from the main thread once it is written, where
    // the App is reached again.
    (void)app.runtime().blocking_pool().submit(  // refused: the program is ending
        [&marks = app.platform().file_marks(), queue = app.platform().main_loop().queue(),
         weak = app.weak_from_this(), finished] {
            // 1. Only a complete file gets the mark.
            if (!finished.destination.empty() && finished.succeeded) {
                mark_internet_zone(marks, finished.destination, finished.source_url);
            }
            // 2-3. Tell the front end; a window that cannot take the event is skipped.
            queue->post(
                [weak, payload = download_payload(finished.succeeded, finished.destination)] {
                    if (auto app = weak.lock()) app->emit(kDownloadEvent, payload);
                });
        });
}

void attach_download_hook(const AppHandle& app, platform::WebviewHooks& hooks) {
    hooks.on_download_requested = [weak = WeakAppHandle(app)](platform::DownloadEvent requested,
                                                              platform::DownloadDecision decide) {
        // Without the App the decision goes unanswered: refused.
        if (auto strong = weak.lock()) {
            handle_download_requested(*strong, std::move(requested), std::move(decide));
        }
    };
    hooks.on_download_finished = [weak = WeakAppHandle(app)](const platform::DownloadEvent& event) {
        if (auto strong = weak.lock()) handle_download_finished(*strong, event);
    };
}

}  // namespace tavro::shell
