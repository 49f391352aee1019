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
// A saved place is only given back where it is on a monitor now: a window saved on a larger screen,
// or on a monitor since unplugged, would otherwise open partly or wholly out of reach, its title
// bar among it, where no window manager brings it back (see `place_on_screen`).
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
#include <span>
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

// Where `saved` goes on the monitors whose work areas are `work_areas` (the primary first), for a
// window never smaller than `min_size`:
// 1. no work area known, or the rectangle lies wholly on the work areas (one or several side by
//    side): as saved;
// 2. otherwise, on the monitor whose work area holds most of it (the primary when none holds any
//    of it): the saved size, cut to that work area but never below `min_size`, centred in the work
//    area, as a new window is; a window larger than the work area starts at its top left corner,
//    so its title bar stays in reach. The maximized state is kept.
[[nodiscard]] platform::WindowGeometry place_on_screen(
    platform::WindowGeometry saved, std::span<const platform::LogicalRect> work_areas,
    std::optional<platform::LogicalSize> min_size = std::nullopt);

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

    // Gives `window` the geometry saved for its label, no smaller than `min_size`, placed on the
    // window's monitors by `place_on_screen` (as saved when the window cannot tell its monitors).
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
