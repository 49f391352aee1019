// Known folders by the XDG base-directory and user-dirs rules, read afresh at each call (GLib's
// own lookups cache the first answer for the life of the process):
// - application data base: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share;
// - downloads: XDG_DOWNLOAD_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config/...), when it
//   names a folder other than the home folder, else ~/Downloads.
//
// Thread-safety: reads the environment and one file; any thread. Errors: "known folder: ...".
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "runtime/platform.h"

namespace tavro::gtk {

class XdgKnownFolders final : public platform::KnownFolders {
public:
    [[nodiscard]] Result<std::filesystem::path> app_data_base() const override;
    [[nodiscard]] Result<std::filesystem::path> downloads() const override;
};

// The value of XDG_DOWNLOAD_DIR in the text of a user-dirs.dirs file, with "$HOME" expanded;
// nothing when the file does not set it. Exposed for tests.
[[nodiscard]] std::optional<std::filesystem::path> download_dir_of_user_dirs(
    std::string_view text, const std::filesystem::path& home);

}  // namespace tavro::gtk
