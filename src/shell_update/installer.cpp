#include "shell_update/installer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/blocking.h"
#include "base/crypto.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/zip_archive.h"
#include "shell_update/elf_program.h"

namespace tavro::shell_update {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::uint8_t, 4> kElfMagic{0x7F, 'E', 'L', 'F'};
constexpr mode_t kExecutableMode = 0755;
constexpr mode_t kInstallerMode = 0600;

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

using files::os_failure;

// A random tag for a name no other writer picks.
Result<std::string> random_tag() {
    std::array<std::uint8_t, 8> tag{};
    TAVRO_TRY(crypto::fill_random(tag));
    return base64::encode_url(tag);
}

// The prefix of the names `NewProgram` gives.
std::string temporary_prefix(const fs::path& target) {
    return "." + target.filename().string() + ".update-";
}

// Steps 2 to 4 of `install_from_installer`: the new file beside the target, removed unless it was
// renamed into place.
class NewProgram {
public:
    // Step 2.
    static Result<NewProgram> create(const fs::path& target) {
        const fs::path path =
            target.parent_path() / (temporary_prefix(target) + TAVRO_TRY(random_tag()));
        files::UniqueFd fd(::open(path.c_str(),
                                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                                  kExecutableMode));
        if (!fd.valid()) return fail(os_failure("create", path, errno));
        NewProgram program(std::move(fd), path);
        if (::fchmod(program.fd(), kExecutableMode) != 0) {
            return fail(os_failure("chmod", path, errno));
        }
        return program;
    }

    NewProgram(NewProgram&&) noexcept = default;
    NewProgram& operator=(NewProgram&&) = delete;
    // The name goes with the descriptor, unless the file was put in place.
    ~NewProgram() {
        if (!fd_.valid()) return;
        fd_.reset();
        ::unlink(path_.c_str());
    }

    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] const fs::path& path() const { return path_; }

    // Empties it for another candidate.
    Status clear() {
        if (::ftruncate(fd(), 0) != 0) return fail(os_failure("truncate", path_, errno));
        if (::lseek(fd(), 0, SEEK_SET) != 0) return fail(os_failure("seek", path_, errno));
        return {};
    }

    // Steps 3 (the flush) and 4.
    Status put_in_place(const fs::path& target) {
        if (::fsync(fd()) != 0) return fail(os_failure("flush", path_, errno));
        if (const int error = fd_.close_reporting_errno(); error != 0) {
            ::unlink(path_.c_str());
            return fail(os_failure("close", path_, error));
        }
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            const int error = errno;
            ::unlink(path_.c_str());
            return fail(os_failure("replace", target, error));
        }
        // The new program is in place; a flush that fails is not worth an error.
        (void)files::sync_folder(target.parent_path());  // the program is in place
        return {};
    }

private:
    NewProgram(files::UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    files::UniqueFd fd_;
    fs::path path_;
};

// A fault of the archive, as the answer words it.
std::unexpected<std::string> archive_failure(std::string reason) {
    return std::unexpected(with_context("installer archive", std::move(reason)));
}

// An entry that stands at the top of the archive: its name and where it is.
struct TopLevelFile {
    std::string name;
    std::size_t index = 0;
};

// Step 3 for one candidate of an archive: its bytes into `program`, counted as they are read, one
// buffer at most past the cap (the size the archive declares is never trusted). False, having
// written nothing, when its first bytes are no ELF header for this machine: a large file of
// another kind before the program neither fails the archive nor costs its decompression.
Result<bool> write_candidate(zip_t* archive, const zip::CentralEntry& entry,
                             const TopLevelFile& candidate, std::uint64_t max_bytes,
                             NewProgram& program) {
    auto stream = zip::open_zip_entry(archive, entry, candidate.index);
    if (!stream) return archive_failure(stream.error());
    std::vector<std::uint8_t> buffer(zip::kCopyBufferSize);
    std::vector<std::uint8_t> head;
    std::uint64_t count = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(stream->get(), buffer.data(), buffer.size());
        if (n < 0) return archive_failure(zip::zip_read_failure(stream->get()));
        if (n == 0) break;
        const std::span<const std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(n));
        if (head.size() < kElfHeaderSize) {
            const std::size_t wanted = std::min(kElfHeaderSize - head.size(), piece.size());
            head.insert(head.end(), piece.begin(), piece.begin() + wanted);
            if (head.size() == kElfHeaderSize && !is_elf_header_for_this_machine(head)) {
                return false;
            }
        }
        count += piece.size();
        if (count > max_bytes) {
            return archive_failure(candidate.name + ": larger than " + std::to_string(max_bytes) +
                                   " bytes");
        }
        TAVRO_TRY(files::write_to(program.fd(), piece, program.path()));
    }
    return head.size() == kElfHeaderSize;
}

// Steps 1 to 3 for a ZIP installer:
//   1. every name must be safe; the files at the top of the archive are the candidates;
//   2. the new file beside the target;
//   3. the first candidate, in the byte order of the names, that is a program for this machine.
Result<NewProgram> program_from_zip(std::span<const std::uint8_t> zip, std::uint64_t max_bytes,
                                    const fs::path& target) {
    auto opened = zip::open_zip_archive(zip, zip::kMaxZipEntries);
    if (!opened) return archive_failure(opened.error());
    const zip::MemorySource source(zip);
    // 1.
    std::vector<TopLevelFile> candidates;
    for (std::size_t i = 0; i < opened->entries.size(); ++i) {
        const auto& entry = opened->entries[i];
        auto stored = zip::read_stored_name(source, entry);
        if (!stored) return archive_failure(stored.error());
        auto name = zip::decode_entry_name(*stored, entry.flags);
        if (!name) return archive_failure(name.error());
        if (!zip::is_safe_entry_name(*name)) {
            return archive_failure("unsafe path `" + *name + "`");
        }
        if (zip::is_directory_name(*name)) continue;
        const auto components = zip::entry_components(*name);
        if (components.size() != 1) continue;
        candidates.push_back({std::string(components.front()), i});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const TopLevelFile& a, const TopLevelFile& b) { return a.name < b.name; });
    // 2.
    NewProgram program = TAVRO_TRY(NewProgram::create(target));
    // 3. Each one written whole before it is judged: a program's headers may lie anywhere in it.
    for (const TopLevelFile& candidate : candidates) {
        TAVRO_TRY(program.clear());
        const bool written =
            TAVRO_TRY(write_candidate(opened->archive.get(), opened->entries[candidate.index],
                                      candidate, max_bytes, program));
        if (!written) continue;
        struct stat info {};
        if (::fstat(program.fd(), &info) != 0) {
            return fail(os_failure("stat", program.path(), errno));
        }
        const zip::FileSource file(program.fd(), static_cast<std::uint64_t>(info.st_size));
        if (is_program_for_this_machine(file)) return program;
    }
    return fail(std::string(kBinaryNotInArchive));
}

}  // namespace

InstallerKind installer_kind(std::span<const std::uint8_t> installer) {
    static constexpr std::array<std::uint8_t, 4> kLocal{'P', 'K', 3, 4};
    static constexpr std::array<std::uint8_t, 4> kEnd{'P', 'K', 5, 6};
    static constexpr std::array<std::uint8_t, 4> kSpanned{'P', 'K', 7, 8};
    static constexpr std::array<std::uint8_t, 8> kSpannedMarker{'P', 'K', '0', '0', 'P', 'K', 3, 4};
    if (starts_with(installer, kElfMagic)) return InstallerKind::Executable;
    if (starts_with(installer, kLocal) || starts_with(installer, kEnd) ||
        starts_with(installer, kSpanned) || starts_with(installer, kSpannedMarker)) {
        return InstallerKind::Zip;
    }
    return InstallerKind::Unknown;
}

// --- InstallerFile ---

Result<InstallerFile> InstallerFile::create(const fs::path& folder) {
    TAVRO_TRY(files::create_private_dir(folder));
    files::UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kInstallerMode));
    // A file system without nameless files: a random name, gone the moment it exists.
    if (!fd.valid() && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        const fs::path path = folder / (".installer-" + TAVRO_TRY(random_tag()));
        fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                        kInstallerMode));
        if (!fd.valid()) return fail(os_failure("create", path, errno));
        if (::unlink(path.c_str()) != 0) return fail(os_failure("unlink", path, errno));
    }
    if (!fd.valid()) return fail(os_failure("create", folder, errno));
    InstallerFile file(std::move(fd), folder);
    if (::fchmod(file.fd(), kInstallerMode) != 0) return fail(os_failure("chmod", folder, errno));
    return file;
}

void InstallerFile::Unmap::operator()(void* mapping) const {
    ::munmap(mapping, size);
}

Status InstallerFile::append(std::span<const std::uint8_t> bytes) {
    return files::write_to(fd(), bytes, folder_);
}

Status InstallerFile::finish() {
    struct stat info {};
    if (::fstat(fd(), &info) != 0) return fail(os_failure("stat", folder_, errno));
    // An empty file has nothing to map.
    if (info.st_size == 0) return {};
    const auto size = static_cast<std::size_t>(info.st_size);
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd(), 0);
    if (mapping == MAP_FAILED) return fail(os_failure("map", folder_, errno));
    mapping_ = std::unique_ptr<void, Unmap>(mapping, Unmap{size});
    return {};
}

std::span<const std::uint8_t> InstallerFile::bytes() const {
    if (mapping_ == nullptr) return {};
    return {static_cast<const std::uint8_t*>(mapping_.get()), mapping_.get_deleter().size};
}

void remove_install_leftovers(const fs::path& target) {
    const std::string prefix = temporary_prefix(target);
    std::error_code error;
    fs::directory_iterator entries(target.parent_path(), error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        const fs::directory_entry& entry = *entries;
        std::error_code ignored;
        if (entry.path().filename().string().starts_with(prefix) &&
            entry.is_regular_file(ignored) && !entry.is_symlink(ignored)) {
            fs::remove(entry.path(), ignored);
        }
    }
}

Status install_updates_itself(const fs::path& target) {
    // 1.
    const fs::path marker = target.parent_path().parent_path() / kPackageMarker;
    struct stat marker_info {};
    if (::lstat(marker.c_str(), &marker_info) == 0) return fail(std::string(kPackageManaged));
    const std::string not_self_updating(kNotSelfUpdating);
    // 2.
    struct stat program {};
    if (::lstat(target.c_str(), &program) != 0) {
        return fail(not_self_updating + os_failure("stat", target, errno));
    }
    if (!S_ISREG(program.st_mode)) {
        return fail(not_self_updating + target.string() + " is not a regular file");
    }
    if (program.st_uid != ::geteuid()) {
        return fail(not_self_updating + target.string() + " belongs to another user");
    }
    // 3. A new file is made in the folder and renamed over the program.
    const fs::path folder = target.parent_path();
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return fail(not_self_updating +
                    os_failure("the folder " + folder.string() + " is not writable", errno));
    }
    return {};
}

// --- The installation ---

Status install_from_installer(std::span<const std::uint8_t> installer, std::uint64_t max_bytes,
                              const fs::path& target) {
    const ScopedBlockingCall blocking("install the new program");
    // 0.
    remove_install_leftovers(target);
    switch (installer_kind(installer)) {
        case InstallerKind::Executable: {
            // 1.
            if (!is_program_for_this_machine(zip::MemorySource(installer))) break;
            // 2.-4.
            NewProgram program = TAVRO_TRY(NewProgram::create(target));
            TAVRO_TRY(files::write_to(program.fd(), installer, program.path()));
            return program.put_in_place(target);
        }
        case InstallerKind::Zip: {
            // 1.-3.
            NewProgram program = TAVRO_TRY(program_from_zip(installer, max_bytes, target));
            // 4.
            return program.put_in_place(target);
        }
        case InstallerKind::Unknown:
            break;
    }
    return fail(std::string(kInvalidInstallerFormat));
}

}  // namespace tavro::shell_update
