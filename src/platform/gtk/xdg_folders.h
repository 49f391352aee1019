// Known folders by the XDG base-directory and user-dirs rules, read afresh at each call (GLib's
// own lookups cache the first answer for the life of the process):
// - application data base: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share;
// - cache base: $XDG_CACHE_HOME when it is an absolute path, else ~/.cache;
// - downloads: XDG_DOWNLOAD_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config/...), when it
//   names a folder other than the home folder, else ~/Downloads.
//
// Thread-safety: reads the environment and one file; any thread. Errors: "known folder: ...".
//
// `prepare_webview_folders` also creates the folders WebKit keeps the pages' data in; that is
// blocking file-system work, done once at start-up on the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "runtime/platform.h"

namespace tavro::platform_gtk {

class XdgKnownFolders final : public platform::KnownFolders {
public:
    [[nodiscard]] Result<std::filesystem::path> app_data_base() const override;
    [[nodiscard]] Result<std::filesystem::path> downloads() const override;
    [[nodiscard]] Result<std::filesystem::path> cache_base() const;
};

// Where WebKit keeps what the pages store: `data` holds their persistent storage (local storage,
// IndexedDB, media keys...), `cache` what it may rebuild (HTTP cache, Cache Storage, the HSTS
// list). Below these roots the layout is WebKit's own.
struct WebviewFolders {
    std::filesystem::path data;
    std::filesystem::path cache;
};

// The webview folders of the application `app_id`: "<data base>/<app_id>/webview" and
// "<cache base>/<app_id>/webview", both created if missing and set to mode 0700 (WebKit makes its
// own files readable by all, so the roots are what keeps the pages' data private); missing parents
// are created 0700. Errors: "webview storage: ...".
[[nodiscard]] Result<WebviewFolders> prepare_webview_folders(const XdgKnownFolders& folders,
                                                             std::string_view app_id);

// The value of XDG_DOWNLOAD_DIR in the text of a user-dirs.dirs file, with "$HOME" expanded;
// nothing when the file does not set it. Exposed for tests.
[[nodiscard]] std::optional<std::filesystem::path> download_dir_of_user_dirs(
    std::string_view text, const std::filesystem::path& home);

}  // namespace tavro::platform_gtk
