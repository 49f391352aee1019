// The web-bundle store on disk: version folders, the marker files, the strike counter, and the
// crash-safe write that every file of the store goes through.
//
// Layout under the bundle root ("web-bundles" in the application data folder):
//   current, pending, previous, probation   marker files, each the text of one bundle version
//   strikes                                 the count of unconfirmed boot windows, decimal text
//   state.json                              the `State` record (bundle_state.h)
//   <version>/                              an unpacked bundle; installed when its index.html is a
//                                           regular file
//   staging/                                downloads and unpacking in progress
//   <name>.tmp                              a file of the store while `write_store_file` writes it
//
// Nothing is cached: every call reads or writes the disk when it is made, so a change made by one
// thread is seen by the next read of any other. No lock guards the files; every write ends in one
// rename, so a reader sees the old or the new content, never a mix, and writers of the same file
// take turns on the temporary sibling so they never tear it.
//
// Reads never fail: a missing, unreadable or malformed marker is absent, a bad counter is 0. Writes
// answer the operating system's error as "context: cause".
//
// Blocking file-system calls on the caller's thread; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "web_bundle/web_bundle_paths.h"

namespace tavro::web_bundle {

enum class Marker {
    Current,    // the active bundle
    Pending,    // installed, waiting for the next start
    Previous,   // where a failing active bundle goes back to
    Probation,  // started but not yet confirmed by the front end
};

// The file name of a marker: "current", "pending", "previous", "probation".
[[nodiscard]] std::string_view marker_name(Marker marker);

inline constexpr std::string_view kStrikesFileName = "strikes";
inline constexpr std::string_view kIndexFileName = "index.html";

// Replaces the file at `path` with `bytes` through its temporary sibling (the name with its last
// extension replaced by "tmp", or ".tmp" appended: state.json -> state.tmp, current ->
// current.tmp): write, flush to the device, rename over the target. The parent folder must exist.
// On failure the target keeps its old content (or stays missing) and the temporary stays where it
// is.
[[nodiscard]] Status write_store_file(const std::filesystem::path& path, std::string_view bytes);

// Creates the bundle root with any missing parents (new folders private to the user).
[[nodiscard]] Status create_root(const std::filesystem::path& root);

// The marker's version text with White_Space trimmed from both ends, or absent when the file is
// missing, unreadable, not UTF-8 or not a valid bundle version after trimming.
[[nodiscard]] std::optional<std::string> read_marker(const std::filesystem::path& root,
                                                     Marker marker);

// With a value: creates the root if needed and writes exactly the value's bytes (not validated).
// Without one: creates the root if needed and removes the marker; a missing marker is success.
[[nodiscard]] Status set_marker(const std::filesystem::path& root, Marker marker,
                                std::optional<std::string_view> value);

// The version named by "current" when its folder holds index.html as a regular file.
[[nodiscard]] std::optional<std::string> active_version(const WebBundlePaths& paths);

// The count in "strikes": an optional "+" and decimal digits up to 4,294,967,295 after trimming;
// anything else, or no file, is 0.
[[nodiscard]] std::uint32_t read_strikes(const std::filesystem::path& root);

// Writes the count as bare decimal digits. The root must exist.
[[nodiscard]] Status write_strikes(const std::filesystem::path& root, std::uint32_t count);

// The newest version the shell already has: the greatest of the active version, the pending marker
// and the baked-in version (the latter only when valid and not all zeros); on a tie the later of
// those three wins. Absent when none of them is there.
[[nodiscard]] std::optional<std::string> newest_known_version(const WebBundlePaths& paths);

}  // namespace tavro::web_bundle
