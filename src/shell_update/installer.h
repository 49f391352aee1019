// The Linux installer of a verified shell update: the new program replaces the installed one in
// its own folder and the program starts again.
//
// A downloaded installer lives in an `InstallerFile`: a file of its own, private to the user, that
// no one can open by name (made without one, or unlinked the moment it is made), written as the
// download arrives and read through a read-only mapping once complete, so that neither the
// download nor the verification holds it in memory.
//
// An installer is one of two kinds, told apart by its first bytes:
//   - an ELF file (7F "ELF"; an AppImage is one): the new program itself;
//   - a ZIP archive ("PK" followed by 03 04, 05 06 or 07 08, or "PK00PK" 03 04) holding one: the
//     first top-level file, in the byte order of the names, that is a program for this machine.
//     The archive is read under the rules of bundle installation (base/zip_archive.h: the directory
//     read twice and compared, at most 20,000 entries, stored or deflated entries without
//     encryption, safe names), each candidate under the installer cap.
// The program must be an ELF executable of this build's class, byte order and machine
// (elf_program.h): a shared library, a build for another machine or anything else is not one. A
// file that is not a ZIP and not such a program is "invalid updater binary format"; an archive
// without one "binary for the current target not found in the archive"; a broken archive
// "installer archive: {reason}".
//
// `install_from_installer` puts the program in place of `target`, in this order:
//   0. the new files an interrupted install left beside it (regular files named
//      ".{name}.update-…") are removed, so that a crash costs the disk nothing for long; a failure
//      to remove one is not reported;
//   1. the installer is judged (above); an archive's names are checked before anything is written;
//   2. a new file beside the target (".{name}.update-{random}", O_EXCL, never following a link),
//      mode 0755 whatever the umask;
//   3. the program's bytes written into it (an archive's candidates one after the other, each
//      judged once written, until one is a program) and flushed to the device;
//   4. renamed over `target` in one step (the running process keeps its old file), and the folder
//      flushed.
// A failure removes the new file and leaves `target` as it was; a file-system failure's text is
// "{step} {path}: {the system's text}". A failing flush of the folder after the rename is not
// reported: the new program is in place.
//
// Blocking file-system work on the calling thread; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "base/errors.h"
#include "base/fd.h"

namespace tavro::shell_update {

inline constexpr std::string_view kInvalidInstallerFormat = "invalid updater binary format";
inline constexpr std::string_view kBinaryNotInArchive =
    "binary for the current target not found in the archive";

enum class InstallerKind { Executable, Zip, Unknown };

[[nodiscard]] InstallerKind installer_kind(std::span<const std::uint8_t> installer);

// A downloaded installer (above). Move-only; the file goes with the last descriptor.
class InstallerFile {
public:
    // A new, empty file in `folder`, mode 0600: made without a name (O_TMPFILE) where the file
    // system can, else under a random name that is unlinked at once. "{step} {path}: {cause}".
    [[nodiscard]] static Result<InstallerFile> create(const std::filesystem::path& folder);

    // Appends `bytes`. Only before finish().
    [[nodiscard]] Status append(std::span<const std::uint8_t> bytes);
    // The whole file, mapped read-only; bytes() gives it from then on.
    [[nodiscard]] Status finish();
    // Empty before finish().
    [[nodiscard]] std::span<const std::uint8_t> bytes() const;
    // The descriptor, for a look at where the file lives.
    [[nodiscard]] int fd() const { return fd_.get(); }

private:
    // Unmaps the mapping of `size` bytes.
    struct Unmap {
        std::size_t size;
        void operator()(void* mapping) const;
    };

    InstallerFile(files::UniqueFd fd, std::filesystem::path folder)
        : fd_(std::move(fd)), folder_(std::move(folder)) {}

    files::UniqueFd fd_;
    std::filesystem::path folder_;
    std::unique_ptr<void, Unmap> mapping_;
};

// The file a package installs beside its program's folder to say that the package manager updates
// it ("{prefix}/share/tavro/package-managed" for "{prefix}/bin/tavro"), and what a pass says then.
inline constexpr std::string_view kPackageMarker = "share/tavro/package-managed";
inline constexpr std::string_view kPackageManaged =
    "updates of this install come from its package manager";
inline constexpr std::string_view kNotSelfUpdating = "this install does not update itself: ";

// Whether the install whose program is `target` updates itself, asked before anything is
// downloaded, in this order:
//   1. the package marker lies beside the program's folder (kPackageMarker): kPackageManaged, even
//      for root, who could write over the package's files;
//   2. `target` is a regular file of the running user (the effective uid), else kNotSelfUpdating
//      followed by "{target} belongs to another user", "{target} is not a regular file" or the
//      failed stat's text;
//   3. its folder lets that user make and rename files in it, else kNotSelfUpdating followed by
//      "the folder {folder} is not writable: {the system's text}".
// Blocking file-system work on the calling thread; any thread.
[[nodiscard]] Status install_updates_itself(const std::filesystem::path& target);

// Removes the regular files beside `target` named as an install's new file (".{name}.update-…"),
// which an install cut short by a kill or a power cut leaves; failures are passed over. Step 0
// below, and the start of the shell-update task.
void remove_install_leftovers(const std::filesystem::path& target);

// Puts the program that `installer` carries (at most `max_bytes` when taken from an archive) in
// place of `target`, in the steps above.
[[nodiscard]] Status install_from_installer(std::span<const std::uint8_t> installer,
                                            std::uint64_t max_bytes,
                                            const std::filesystem::path& target);

}  // namespace tavro::shell_update
