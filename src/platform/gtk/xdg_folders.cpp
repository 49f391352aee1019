/*
 * Works out the XDG data, cache and download folders afresh on each call, from the environment,
 * the password database and the user-dirs.dirs file, and creates the webview folders under the
 * data and cache bases. `absolute_env` treats unset, empty or relative variables as absent, so
 * each base falls back to a path under the home folder. `downloads` reads a bounded prefix of
 * user-dirs.dirs and hands its text to `download_dir_of_user_dirs`, which expands "$HOME".
 * `prepare_webview_folders` checks `app_id` before joining it onto both bases.
 */
#include "platform/gtk/xdg_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/files.h"

namespace tavro::platform_gtk {
namespace {

// The largest user-dirs.dirs file read; the real one is a few hundred bytes.
constexpr std::size_t kMaxUserDirsBytes = 64 * 1024;

// A relative value counts as unset, so the caller falls back to its home-based default:
// XDG_DATA_HOME=data gives nullopt, then ~/.local/share.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

// HOME wins over the password database; the passwd entry is read only when HOME is unset, empty or
// relative, and the call fails only when neither gives a folder.
Result<std::filesystem::path> home_folder() {
    if (auto home = absolute_env("HOME")) return *home;
    if (const passwd* entry = ::getpwuid(::getuid());
        entry != nullptr && entry->pw_dir != nullptr) {
        return std::filesystem::path(entry->pw_dir);
    }
    return fail("known folder: the home folder is not known (HOME is not set)");
}

// A missing or unreadable file reads as empty text, which `download_dir_of_user_dirs` answers with
// nothing. At most kMaxUserDirsBytes are kept, and `gcount` trims the buffer to the bytes actually
// read: a 300-byte file gives a 300-byte string.
std::string read_small_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(kMaxUserDirsBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

}  // namespace

std::optional<std::filesystem::path> download_dir_of_user_dirs(std::string_view text,
                                                               const std::filesystem::path& home) {
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    std::optional<std::filesystem::path> found;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        std::string_view rest(line);
        // Leading blanks are skipped; a comment line starting with '#' never starts with the key
        // and is passed over.
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        if (!rest.starts_with(kKey)) continue;
        rest.remove_prefix(kKey.size());
        // The value is one double-quoted text: "$HOME/..." or an absolute path.
        if (rest.size() < 2 || rest.front() != '"') continue;
        // The value ends at the first quote after the opening one; anything after that quote on
        // the line is ignored.
        const auto close = rest.find('"', 1);
        if (close == std::string_view::npos) continue;
        std::string_view value = rest.substr(1, close - 1);
        std::string path;
        // "$HOMEDIR/x" matches neither test and is skipped. With home "/home/a", substr(5) keeps
        // "/Downloads" of "$HOME/Downloads", giving "/home/a/Downloads".
        if (value == "$HOME" || value.starts_with("$HOME/")) {
            path = home.string();
            path.append(value.substr(5));
        } else if (value.starts_with("/")) {
            path = std::string(value);
        } else {
            continue;
        }
        // Later lines win, as when the file is sourced by a shell.
        found = std::filesystem::path(path).lexically_normal();
    }
    return found;
}

Result<std::filesystem::path> XdgKnownFolders::app_data_base() const {
    if (auto data_home = absolute_env("XDG_DATA_HOME")) return *data_home;
    const auto home = TAVRO_TRY(home_folder());
    return home / ".local" / "share";
}

Result<std::filesystem::path> XdgKnownFolders::cache_base() const {
    if (auto cache_home = absolute_env("XDG_CACHE_HOME")) return *cache_home;
    const auto home = TAVRO_TRY(home_folder());
    return home / ".cache";
}

Result<std::filesystem::path> XdgKnownFolders::downloads() const {
    const auto home = TAVRO_TRY(home_folder());
    // A relative XDG_CONFIG_HOME is ignored like an unset one, so ~/.config/user-dirs.dirs is
    // read.
    const auto config_home = absolute_env("XDG_CONFIG_HOME").value_or(home / ".config");
    const auto configured =
        download_dir_of_user_dirs(read_small_file(config_home / "user-dirs.dirs"), home);
    // A download folder equal to the home folder means "not set" in the user-dirs convention.
    if (configured && configured->lexically_normal() != home.lexically_normal() &&
        *configured != (home / "").lexically_normal()) {
        return *configured;
    }
    return home / "Downloads";
}

Result<WebviewFolders> prepare_webview_folders(const XdgKnownFolders& folders,
                                               std::string_view app_id) {
    constexpr std::string_view kContext = "webview storage";
    // An identifier that is not one plain name would put the folders somewhere else.
    if (app_id.empty() || app_id == "." || app_id == ".." ||
        app_id.find('/') != std::string_view::npos) {
        return fail(with_context(kContext, "bad application id `" + std::string(app_id) + "`"));
    }
    auto data_base = folders.app_data_base();
    if (!data_base) return fail(with_context(kContext, data_base.error()));
    auto cache_base = folders.cache_base();
    if (!cache_base) return fail(with_context(kContext, cache_base.error()));
    WebviewFolders made{.data = *data_base / app_id / "webview",
                        .cache = *cache_base / app_id / "webview"};
    // Data is made before cache and the first failure returns, so a cache failure leaves the data
    // folder already created.
    for (const auto& folder : {made.data, made.cache}) {
        if (auto ready = files::create_private_dir(folder, files::ExistingMode::Tighten); !ready) {
            return fail(with_context(kContext, ready.error()));
        }
    }
    return made;
}

}  // namespace tavro::platform_gtk
