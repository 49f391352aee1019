// The Linux installer of a verified shell update: the new executable replaces the installed one in
// its own folder and the program starts again.
//
// An installer is one of two kinds, told apart by its first bytes:
//   - an ELF executable (7F "ELF"; an AppImage is one): the new program itself;
//   - a ZIP archive ("PK" followed by 03 04, 05 06 or 07 08, or "PK00PK" 03 04) holding one: the
//     first top-level file, in the byte order of the names, whose content is an ELF executable. The
//     archive is read under the rules of bundle installation (zip_archive.h: the directory read
//     twice and compared, at most 20,000 entries, stored or deflated entries without encryption,
//     safe names), and the chosen file under the installer cap.
// Anything else is "invalid updater binary format"; an archive without such a file "binary for the
// current target not found in the archive"; a broken archive "installer archive: {reason}".
//
// `install_executable` puts the new program in place of `target`, in this order:
//   0. the new files an interrupted install left beside it (regular files named
//      ".{name}.update-…") are removed, so that a crash costs the disk nothing for long; a failure
//      to remove one is not reported;
//   1. a new file beside it (".{name}.update-{random}", O_EXCL, never following a link), mode 0755
//      whatever the umask;
//   2. the bytes written and flushed to the device;
//   3. renamed over `target` in one step (the running process keeps its old file), and the folder
//      flushed.
// A failure in 1-3 removes the new file and leaves `target` as it was; its text is "{step} {path}:
// {the system's text}". A failing flush of the folder after the rename is not reported: the new
// program is in place.
//
// Blocking file-system work on the calling thread; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace tavro::shell_update {

inline constexpr std::string_view kInvalidInstallerFormat = "invalid updater binary format";
inline constexpr std::string_view kBinaryNotInArchive =
    "binary for the current target not found in the archive";

enum class InstallerKind { Executable, Zip, Unknown };

[[nodiscard]] InstallerKind installer_kind(std::span<const std::uint8_t> installer);

// The executable an installer carries: the installer itself, or the file chosen from its archive
// (at most `max_bytes` long), which `storage` then holds.
[[nodiscard]] Result<std::span<const std::uint8_t>> executable_from_installer(
    std::span<const std::uint8_t> installer, std::uint64_t max_bytes,
    std::vector<std::uint8_t>& storage);

[[nodiscard]] Status install_executable(std::span<const std::uint8_t> executable,
                                        const std::filesystem::path& target);

}  // namespace tavro::shell_update
