// Window-state persistence: every window's size, position and maximized state, kept by label in
// ".window-state.json" in the application data folder, given back when a window of that label is
// built and saved for all windows when the program quits through its event loop. Visibility,
// decorations and full screen are not kept.
//
// The file is ours:
//   {"version":1,"windows":[{"label":"main","x":10,"y":20,"width":1280,"height":800,
//                            "maximized":false}, ...]}
// newest first, at most kMaxSavedWindows entries (document windows come and go; the file must not
// grow without bound). It is written atomically (temporary sibling, fsync, rename). Reading is
// forgiving: a missing, unreadable, oversized or malformed file is an empty store, and an entry
// with an unusable value (not finite, a size outside the limits) is dropped alone — a bad file must
// never stop start-up.
//
// Ownership: one `WindowStates` per process, a managed state of the App (registered when the
// application is built). Threads: any thread (one mutex, held for copies only); `load` and `save`
// do blocking file work and run on the main thread at start and at exit, where the file is small.
// Errors: `restore` fails when nothing is saved for the label or the window refuses the geometry;
// `save` answers the file layer's text. Callers ignore both: a window keeps its defined size.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "runtime/platform_window.h"

namespace tavro::shell {

inline constexpr std::string_view kWindowStateFileName = ".window-state.json";
inline constexpr std::size_t kMaxSavedWindows = 64;
inline constexpr std::size_t kMaxWindowStateFileBytes = 64 * 1024;
// Geometry outside these bounds is not a window any desktop could show; such an entry is dropped.
inline constexpr double kMaxWindowExtent = 65536;
inline constexpr double kMaxWindowCoordinate = 1'000'000;

class WindowStates : public std::enable_shared_from_this<WindowStates> {
public:
    // A store that reads and writes `file`.
    explicit WindowStates(std::filesystem::path file) : file_(std::move(file)) {}

    // Reads `file`; see the header comment for what a bad file gives. The temporaries a save cut
    // short left beside it go first.
    [[nodiscard]] static std::shared_ptr<WindowStates> load(std::filesystem::path file);

    [[nodiscard]] const std::filesystem::path& file() const { return file_; }

    // The geometry saved for `label`, if any.
    [[nodiscard]] std::optional<platform::WindowGeometry> saved(std::string_view label) const;

    // Gives `window` the geometry saved for its label, no smaller than `min_size`.
    Status restore(platform::Window& window,
                   std::optional<platform::LogicalSize> min_size = std::nullopt) const;

    // Keeps the current geometry of `window` as the newest entry of its label.
    void remember(const platform::Window& window);

    // Remembers the window's geometry when the user asks to close it (a window that is gone at exit
    // cannot be asked then). Takes the window's event handler slot; for windows without a handler
    // of their own (document windows). Needs a store owned by a shared_ptr.
    void track_until_closed(const std::shared_ptr<platform::Window>& window);

    // Remembers every window of `open_windows`, then writes the file (creating the application data
    // folder, mode 0700, when it is missing).
    Status save(const std::vector<std::shared_ptr<platform::Window>>& open_windows);

    // The file's text for the current entries.
    [[nodiscard]] std::string serialize() const;
    // The entries of a file's text, newest first; nullopt when the text is not such a file.
    [[nodiscard]] static std::optional<
        std::vector<std::pair<std::string, platform::WindowGeometry>>>
    parse(std::string_view text);

private:
    void put(std::string label, const platform::WindowGeometry& geometry);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, platform::WindowGeometry>> entries_;  // newest first
};

}  // namespace tavro::shell
