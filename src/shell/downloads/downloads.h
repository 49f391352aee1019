// Webview downloads of the main window: every download lands directly in the user's Downloads
// folder under a safe, free name, is remembered in `SavedFiles` (so reveal_file may show it),
// carries the mark of the web once it is complete, and is announced to the front end with
// "tavro://download" {ok, name, path}. Also the helpers save_file shares: the mark and the
// remembering.
//
// The mark of the web is the extended attribute "user.xdg.origin.url" (platform FileMarks). It
// records where the file came from without anything private in it: an http(s) source keeps scheme,
// host, port and path (no credentials, query or fragment); content the front end made itself
// (blob:, data: and app: URLs) and files saved through save_file are marked with the service's web
// origin. A file system without user extended attributes only gets the line
// "[downloads] could not mark {path} as downloaded: {error}".
//
// Threads: the hooks run on the main thread (the webview's), and hand their file work (resolving
// the Downloads folder and making it, the free-name search, the mark) to the App's blocking pool:
// a requested download waits for its decision meanwhile, and a finished one is announced once
// marked. The pool's jobs use the platform's known folders and file marks, which outlive them:
// the App's shutdown waits for its blocking jobs before the platform goes. `mark_internet_zone`
// and `remember_saved_file` run on any thread. Errors: none is returned; a refused download is
// decided nullopt, a failed mark prints its line.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "runtime/app.h"
#include "runtime/platform_webview.h"
#include "shell/downloads/saved_files.h"

namespace tavro::shell {

inline constexpr std::string_view kDownloadEvent = "tavro://download";
// An origin URL longer than this is recorded as its origin alone.
inline constexpr std::size_t kMaxMarkedUrlBytes = 2048;

// The Downloads folder (the platform's known folder, resolved afresh), created when it is missing
// as the desktop creates the user's own folders (files::create_user_dir: missing parents too, mode
// 0755 less the umask), so that WebKit can write into it and the Save dialog opens in it (GTK
// passes over a starting folder that is not there). Only a folder that cannot be resolved is an
// error; one that cannot be made is left to whoever writes into it, whose failure names it.
// Blocking file work: the blocking pool.
[[nodiscard]] Result<std::filesystem::path> downloads_folder(App& app);
[[nodiscard]] Result<std::filesystem::path> downloads_folder(const platform::KnownFolders& folders);

// The name a download suggests, from the first source that has one: the final component of the
// destination the webview proposed (when it is well-formed UTF-8; used as it is), else the last
// segment of the URL's path, percent-decoded, else the empty text (a URL without a hierarchical
// path, such as a data: URL).
[[nodiscard]] std::string suggested_download_name(std::string_view proposed_destination,
                                                  std::string_view source_url);

// What "user.xdg.origin.url" records for a file that came from `source_url` (see above); an empty
// `source_url` stands for content of the front end itself (save_file).
[[nodiscard]] std::string mark_origin_url(std::string_view source_url);

// Marks `path` as having come from `source_url`:
// 1. write the mark (mark_origin_url of `source_url`);
// 2. on failure print "[downloads] could not mark {path} as downloaded: {error}"; nothing else
//    happens, the file and its entry in SavedFiles stay as they are.
void mark_internet_zone(App& app, const std::filesystem::path& path, std::string_view source_url);
void mark_internet_zone(platform::FileMarks& marks, const std::filesystem::path& path,
                        std::string_view source_url);

// Adds `path` to the App's SavedFiles; a missing state or a poisoned lock skips it silently.
void remember_saved_file(App& app, std::string_view path);

// The payload of "tavro://download": {"ok", "name", "path"}; "name" is the final component when it
// is well-formed UTF-8, else null; "path" the whole path with ill-formed bytes as U+FFFD; both null
// for an empty path.
[[nodiscard]] nlohmann::ordered_json download_payload(bool ok, std::string_view path);

// Where a requested download goes, in this order (blocking file work):
// 1. resolve the Downloads folder (downloads_folder, which creates a missing one); without it
//    nullopt (refused, nothing printed or kept);
// 2. the name: sanitize_file_name of suggested_download_name;
// 3. the path: choose_free_path in that folder (the webview's own folder is never used);
// 4. remember the path (in `saved`, when there is one) and answer it.
[[nodiscard]] std::optional<std::string> download_destination(
    const platform::KnownFolders& folders, SavedFiles* saved,
    const platform::DownloadEvent& requested);

// The main window's download hooks.
// Requested: the download's destination (download_destination, on the blocking pool) is its
// decision; a pool that is shut down drops the decision, and the download is refused.
// Finished, in this order:
// 1. a successful download with a path gets the mark (mark_internet_zone, on the blocking pool);
// 2. the payload (download_payload; a failed download still names its path);
// 3. "tavro://download" to every window; a window that cannot take it is skipped.
void handle_download_requested(App& app, platform::DownloadEvent requested,
                               platform::DownloadDecision decide);
void handle_download_finished(App& app, const platform::DownloadEvent& finished);

// Attaches the download hooks to a window about to be built, holding a weak handle of the App (the
// platform keeps the hooks inside the window the App keeps).
void attach_download_hook(const AppHandle& app, platform::WebviewHooks& hooks);

}  // namespace tavro::shell
