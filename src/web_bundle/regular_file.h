// Whole-file reads of regular files only, for the bundle store and the bundle server.
//
// A path that names a folder, a pipe, a device or a socket is treated like a missing file: opening
// never blocks (a FIFO planted in the store cannot hang a reader) and nothing but a regular file is
// read. Symbolic links are followed. Reads are capped so that a stray huge file costs no more than
// the cap.
//
// Blocking POSIX calls on the caller's thread; any thread. Failures are not reported: the callers
// treat an unreadable file as absent, and none of them shows the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavro::web_bundle {

// True when `path` (links followed) is an existing regular file whose attributes can be read.
[[nodiscard]] bool is_existing_regular_file(const std::filesystem::path& path);

// The whole content, or nothing when the file is missing, not regular, unreadable or larger than
// `max_bytes`.
[[nodiscard]] std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                                           std::size_t max_bytes);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> read_regular_file_bytes(
    const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace tavro::web_bundle
