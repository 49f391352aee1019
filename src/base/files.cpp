#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/blocking.h"
#include "base/diagnostics.h"
#include "base/fd.h"

namespace tavro::files {
namespace {

namespace fs = std::filesystem;

// Leaves room in NAME_MAX (255) for the prefix and suffix a unique temporary adds to the final
// name.
constexpr std::size_t kMaxNameInTemporary = 180;
constexpr int kUniqueNameAttempts = 16;
constexpr std::size_t kReadChunk = 64 * 1024;

// The folder and final name a write happens in; the folder is held open so that the temporary and
// the rename stay in one folder even if the path is renamed meanwhile.
struct Destination {
    UniqueFd folder;
    fs::path folder_path;
    std::string name;
};

Result<Destination> open_destination(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return fail(os_failure("write", path, EISDIR));
    fs::path folder_path = path.has_parent_path() ? path.parent_path() : fs::path(".");
    UniqueFd fd(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return fail(os_failure("open folder", folder_path, errno));
    return Destination{std::move(fd), std::move(folder_path), name};
}

// A caller's name for the temporary sibling of `dest`: anything but a plain sibling name would put
// the temporary elsewhere, and the target's own name would be written in place.
Status check_temporary_name(const Destination& dest, const fs::path& path,
                            std::string_view temporary_name) {
    if (temporary_name.empty() || temporary_name == "." || temporary_name == ".." ||
        temporary_name.find('/') != std::string_view::npos || temporary_name == dest.name) {
        return fail(os_failure("create temporary for", path, EINVAL));
    }
    return {};
}

int fsync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Steps 2 and 3 of `write_atomic`: all bytes, then the data on the device.
Status write_and_sync(int fd, std::string_view bytes, const fs::path& path) {
    if (const int e = write_all(fd, bytes); e != 0) return fail(os_failure("write", path, e));
    if (const int e = fsync_retrying(fd); e != 0) return fail(os_failure("fsync", path, e));
    return {};
}

// How a whole temporary takes the target's name.
enum class Naming {
    Replace,  // over whatever holds the name now
    New,      // over nothing: a name that is taken fails the write
};

// The name `temporary` holds given to the target, replacing nothing: a rename that refuses to
// replace; a hard link where the file system cannot (the temporary's own name goes after it); a
// rename after a look where it has no links either. EEXIST when the name is taken.
int give_new_name(const Destination& dest, const std::string& temporary) {
    const int folder = dest.folder.get();
    if (::renameat2(folder, temporary.c_str(), folder, dest.name.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::linkat(folder, temporary.c_str(), folder, dest.name.c_str(), 0) == 0) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    struct stat taken {};
    if (::fstatat(folder, dest.name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::renameat(folder, temporary.c_str(), folder, dest.name.c_str()) == 0 ? 0 : errno;
}

// The folder's fsync makes the name last. Once the name is given the write has happened, whatever
// the fsync says, so its failure is only told.
void sync_folder(const Destination& dest, const fs::path& path, Naming naming) {
    const int e = fsync_retrying(dest.folder.get());
    if (e == 0) return;
    if (naming == Naming::Replace) {
        diag_line(DiagTag::Files, path.string() + " was replaced, but its folder could not be " +
                                      "flushed (" + os_error_text(e) +
                                      "): the new content may not outlast a power cut");
    } else {
        diag_line(DiagTag::Files, path.string() + " was written, but its folder could not be " +
                                      "flushed (" + os_error_text(e) +
                                      "): the file may not outlast a power cut");
    }
}

// Steps 4 and 5 of `write_atomic`: the name makes the new content visible; the folder's fsync
// makes it last.
Status name_and_sync(const Destination& dest, const std::string& temporary, const fs::path& path,
                     Naming naming) {
    if (naming == Naming::Replace) {
        if (::renameat(dest.folder.get(), temporary.c_str(), dest.folder.get(),
                       dest.name.c_str()) != 0) {
            return fail(os_failure("rename over", path, errno));
        }
    } else if (const int e = give_new_name(dest, temporary); e != 0) {
        return fail(os_failure("name", path, e));
    }
    sync_folder(dest, path, naming);
    return {};
}

// Steps 2-5 of `write_atomic` into the temporary `fd` names: write, fsync, name, fsync the folder
// (the file is closed before it is named, so a late write error is not lost); the temporary goes
// away on every failure before the name is given.
Status finish_atomic_write(const Destination& dest, UniqueFd fd, const std::string& temporary,
                           const fs::path& path, std::string_view bytes, Naming naming) {
    Status result = write_and_sync(fd.get(), bytes, path);
    if (result) {
        if (const int e = fd.close_reporting_errno(); e != 0)
            result = fail(os_failure("close", path, e));
    }
    if (result) result = name_and_sync(dest, temporary, path, naming);
    if (!result) ::unlinkat(dest.folder.get(), temporary.c_str(), 0);
    return result;
}

std::string unique_temporary_name(std::string_view name) {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t random = 0;
    // Without entropy the pid and the counter still keep names apart; O_EXCL catches the rest.
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        random = 0;
    }
    char suffix[64];
    const int len =
        std::snprintf(suffix, sizeof suffix, ".%d.%llu.%016llx.tmp", static_cast<int>(::getpid()),
                      static_cast<unsigned long long>(counter.fetch_add(1)),
                      static_cast<unsigned long long>(random));
    std::string out = ".";
    out.append(name.substr(0, kMaxNameInTemporary));
    out.append(suffix, static_cast<std::size_t>(len));
    return out;
}

// Step 1 of `write_atomic`: a new file no other writer can be using.
Result<std::pair<UniqueFd, std::string>> create_unique_temporary(const Destination& dest,
                                                                 const fs::path& path,
                                                                 mode_t mode) {
    int last_error = EEXIST;
    for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
        std::string name = unique_temporary_name(dest.name);
        UniqueFd fd(::openat(dest.folder.get(), name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode));
        if (fd.valid()) return std::pair{std::move(fd), std::move(name)};
        last_error = errno;
        if (last_error != EEXIST && last_error != EINTR) break;
    }
    return fail(os_failure("create temporary for", path, last_error));
}

// Step 1 of `write_atomic` under a name the caller chose, created new: a file already under that
// name, or a link planted there, fails the write rather than being written through.
Result<UniqueFd> create_named_temporary(const Destination& dest, const std::string& name,
                                        const fs::path& path, mode_t mode) {
    UniqueFd fd(::openat(dest.folder.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode));
    if (!fd.valid()) return fail(os_failure("create temporary for", path, errno));
    return fd;
}

// How often a writer starts again because the temporary it locked was renamed away meanwhile. Each
// retry means another writer finished a whole write (the lock is not fair, so a busy writer may lose
// many times in a row); one that loses this often is facing something other than writers taking
// turns, and says so rather than spinning for ever.
constexpr int kMaxTemporaryAttempts = 100'000;

// Opens and exclusively locks the file currently named `temporary`. A writer that waited for the
// lock may find that the previous holder renamed that very file over the target; it must not write
// to the target, so it checks that the name still leads to the locked file and starts again if not.
// The name is never followed as a symbolic link: a link planted there would otherwise send the
// write wherever it points, and could never match the locked file.
Result<UniqueFd> open_locked_temporary(const Destination& dest, const std::string& temporary,
                                       const fs::path& temporary_path) {
    for (int attempt = 0; attempt < kMaxTemporaryAttempts; ++attempt) {
        UniqueFd fd(::openat(dest.folder.get(), temporary.c_str(),
                             O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
        if (!fd.valid()) return fail(os_failure("create", temporary_path, errno));
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return fail(os_failure("lock", temporary_path, errno));
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd.get(), &held) != 0) return fail(os_failure("stat", temporary_path, errno));
        if (::fstatat(dest.folder.get(), temporary.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return fail(os_failure("stat", temporary_path, errno));
        }
        if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) return fd;
    }
    return fail(with_context("lock " + temporary_path.string(),
                             "the file kept being replaced while waiting for its lock"));
}

// A failed read: the caller that tells a missing file from others branches on the errno.
struct ReadFailure {
    int os_error;  // 0 for "file too large"
    std::string message;
};

// Appends at most `want` bytes read from `fd` to `out`; answers the count read (0 at the end), or
// the negated errno of a failed read. The string's new bytes are not zero-filled first: read()
// writes them, and the string keeps only those.
ssize_t read_appending(int fd, std::string& out, std::size_t want) {
    ssize_t n = 0;
    out.resize_and_overwrite(out.size() + want, [&](char* data, std::size_t size) {
        const std::size_t old_size = size - want;
        n = ::read(fd, data + old_size, want);
        if (n < 0) n = -errno;
        return old_size + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    return n;
}

ssize_t read_appending(int fd, std::vector<std::uint8_t>& out, std::size_t want) {
    const std::size_t old_size = out.size();
    out.resize(old_size + want);
    ssize_t n = ::read(fd, out.data() + old_size, want);
    if (n < 0) n = -errno;
    out.resize(old_size + (n > 0 ? static_cast<std::size_t>(n) : 0));
    return n;
}

template <class Buffer>
std::expected<Buffer, ReadFailure> read_capped(const fs::path& path, std::size_t max_bytes,
                                               FileKinds kinds) {
    const ScopedBlockingCall blocking("read a file");
    const auto too_large = [&] {
        return std::unexpected(
            ReadFailure{0, with_context("read " + path.string(), "file too large")});
    };
    const auto os_error = [&](int e) {
        return std::unexpected(ReadFailure{e, os_failure("read", path, e)});
    };

    // O_NONBLOCK only where nothing but regular files is wanted: it keeps a FIFO without a writer
    // from blocking the open, and has no effect on reads of a regular file.
    const int nonblock = kinds == FileKinds::RegularOnly ? O_NONBLOCK : 0;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | nonblock));
    if (!fd.valid()) return os_error(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    if (kinds == FileKinds::RegularOnly && !S_ISREG(st.st_mode)) {
        return std::unexpected(
            ReadFailure{EINVAL, with_context("read " + path.string(), "not a regular file")});
    }

    // A regular file is read at the size fstat tells, plus one byte to see its end (or that it
    // grew), into a buffer of exactly that capacity; anything else in chunks.
    Buffer out;
    const bool sized = S_ISREG(st.st_mode);
    const std::size_t expected = sized ? static_cast<std::size_t>(st.st_size) : 0;
    if (sized) {
        if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
        out.reserve(expected + 1);
    }
    // Reads one byte past the cap so that a file that grew, or one whose size fstat cannot tell
    // (a pipe, a /proc file), is still refused without holding more than max_bytes + 1 bytes.
    for (;;) {
        const std::size_t room = max_bytes - std::min(max_bytes, out.size());
        const std::size_t chunk =
            sized && out.size() <= expected ? expected + 1 - out.size() : kReadChunk;
        const std::size_t want = std::min(chunk, room == SIZE_MAX ? room : room + 1);
        const ssize_t n = read_appending(fd.get(), out, want);
        if (n < 0) {
            if (n == -EINTR) continue;
            return os_error(static_cast<int>(-n));
        }
        if (out.size() > max_bytes) return too_large();
        if (n == 0) return out;
    }
}

// How `make_dir` gives a new folder its mode.
enum class NewDirMode {
    Private,          // exactly 0700, whatever the umask
    LikeUserFolders,  // 0755 less the umask, as the desktop makes the user's own folders
};

Status make_dir(const fs::path& path, NewDirMode mode, ExistingMode existing, int depth) {
    const ScopedBlockingCall blocking("make a folder");
    // A path of absurd depth (or one that keeps resolving to itself) ends here instead of the
    // stack.
    constexpr int kMaxDepth = 256;
    const mode_t new_mode = mode == NewDirMode::Private ? 0700 : 0755;
    if (::mkdir(path.c_str(), new_mode) == 0) {
        // The umask may have taken bits away; a private folder is meant to be exactly 0700.
        if (mode == NewDirMode::Private && ::chmod(path.c_str(), 0700) != 0)
            return fail(os_failure("chmod", path, errno));
        return {};
    }
    const int mkdir_error = errno;
    if (mkdir_error == ENOENT && depth < kMaxDepth) {
        const fs::path parent = path.parent_path();
        if (parent.empty() || parent == path)
            return fail(os_failure("create folder", path, ENOENT));
        TAVRO_TRY(make_dir(parent, mode, ExistingMode::Keep, depth + 1));
        return make_dir(path, mode, existing, depth + 1);
    }
    if (mkdir_error != EEXIST) return fail(os_failure("create folder", path, mkdir_error));

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(os_failure("create folder", path, errno));
    if (!S_ISDIR(st.st_mode)) return fail(os_failure("create folder", path, ENOTDIR));
    if (existing == ExistingMode::Tighten && (st.st_mode & 07777) != 0700) {
        if (::chmod(path.c_str(), 0700) != 0) return fail(os_failure("chmod", path, errno));
    }
    return {};
}

// `path` without trailing separators ("/" stays); empty for an empty path.
fs::path without_trailing_separators(const fs::path& path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

}  // namespace

std::string os_error_text(int error_number) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not live in `buffer`.
    return std::string(::strerror_r(error_number, buffer, sizeof buffer));
}

std::string os_failure(std::string_view what, int error_number) {
    return with_context(what, os_error_text(error_number));
}

std::string os_failure(std::string_view action, const fs::path& path, int error_number) {
    return os_failure(std::string(action) + " " + path.string(), error_number);
}

Status write_to(int fd, std::span<const std::uint8_t> bytes, const fs::path& path) {
    const ScopedBlockingCall blocking("write a file");
    if (const int error = write_all(fd, bytes); error != 0) {
        return fail(os_failure("write", path, error));
    }
    return {};
}

namespace {

// `write_atomic`, in its steps:
// 1. a temporary sibling with a unique name, private to the user;
// 2.-5. write, fsync, rename over the target, fsync the folder.
Status write_atomic_private(const fs::path& path, std::string_view bytes) {
    const ScopedBlockingCall blocking("write a file and flush it");
    auto dest = TAVRO_TRY(open_destination(path));
    auto [fd, temporary] = TAVRO_TRY(create_unique_temporary(dest, path, 0600));
    return finish_atomic_write(dest, std::move(fd), temporary, path, bytes, Naming::Replace);
}

}  // namespace

Status write_atomic(const fs::path& path, std::string_view bytes) {
    return write_atomic_private(path, bytes);
}

Status write_atomic_user_file(const fs::path& path, std::string_view bytes) {
    AtomicUserFile file = TAVRO_TRY(AtomicUserFile::open(path));
    TAVRO_TRY(file.append({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    return std::move(file).commit();
}

struct AtomicUserFile::State {
    Destination dest;
    UniqueFd fd;
    std::string temporary;
    fs::path path;
};

AtomicUserFile::AtomicUserFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
AtomicUserFile::AtomicUserFile(AtomicUserFile&& other) noexcept = default;
AtomicUserFile& AtomicUserFile::operator=(AtomicUserFile&& other) noexcept {
    if (this != &other) {
        abandon();
        state_ = std::move(other.state_);
    }
    return *this;
}
AtomicUserFile::~AtomicUserFile() {
    abandon();
}

void AtomicUserFile::abandon() {
    if (state_ == nullptr) return;
    const ScopedBlockingCall blocking("remove a temporary file");
    ::unlinkat(state_->dest.folder.get(), state_->temporary.c_str(), 0);
    state_.reset();
}

Result<AtomicUserFile> AtomicUserFile::open(const fs::path& path) {
    const ScopedBlockingCall blocking("create a file");
    auto dest = TAVRO_TRY(open_destination(path));
    // 1. A temporary sibling with a unique name. The kernel applies the umask to 0666, and a file
    //    being replaced passes its own permission bits on.
    auto [fd, temporary] = TAVRO_TRY(create_unique_temporary(dest, path, 0666));
    AtomicUserFile file(
        std::make_unique<State>(State{std::move(dest), std::move(fd), std::move(temporary), path}));
    State& state = *file.state_;
    struct stat old {};
    if (::fstatat(state.dest.folder.get(), state.dest.name.c_str(), &old, 0) == 0 &&
        S_ISREG(old.st_mode) && ::fchmod(state.fd.get(), old.st_mode & 07777) != 0) {
        return fail(os_failure("chmod", path, errno));
    }
    return file;
}

Status AtomicUserFile::append(std::span<const std::uint8_t> bytes) {
    if (state_ == nullptr) return fail(os_failure("write", fs::path(), EBADF));
    const ScopedBlockingCall blocking("write a file");
    if (const int e = write_all(state_->fd.get(), bytes); e != 0) {
        const fs::path path = state_->path;
        abandon();
        return fail(os_failure("write", path, e));
    }
    return {};
}

Status AtomicUserFile::commit() && {
    if (state_ == nullptr) return fail(os_failure("write", fs::path(), EBADF));
    const ScopedBlockingCall blocking("flush a file and rename it");
    // 3.-5. (the bytes are written already).
    std::unique_ptr<State> state = std::move(state_);
    return finish_atomic_write(state->dest, std::move(state->fd), state->temporary, state->path, {},
                               Naming::Replace);
}

Status write_atomic_named(const fs::path& path, std::string_view temporary_name,
                          std::string_view bytes) {
    const ScopedBlockingCall blocking("write a file and flush it");
    auto dest = TAVRO_TRY(open_destination(path));
    TAVRO_TRY(check_temporary_name(dest, path, temporary_name));
    // 1. The named temporary, created new.
    const std::string temporary(temporary_name);
    UniqueFd fd = TAVRO_TRY(create_named_temporary(dest, temporary, path, 0600));
    // 2.-5.
    return finish_atomic_write(dest, std::move(fd), temporary, path, bytes, Naming::Replace);
}

namespace {

// What came of a write into a file made without a name.
enum class Nameless {
    Named,        // the file is whole under its name
    Failed,       // the write failed (`failure` says how); nothing is left
    Unsupported,  // the file system makes no nameless files, or cannot name one: write it named
};

// The write of `write_new_user_file` into a file that has no name until it is whole (O_TMPFILE),
// then is linked under its name, which a link never replaces: a writer that ends before that, by a
// quit, a kill or a crash, leaves nothing at all. The link goes through the descriptor's entry
// under /proc, since linking a descriptor itself needs a privilege the program does not have.
Nameless write_nameless(const Destination& dest, const fs::path& path, std::string_view bytes,
                        Status& failure) {
    // Created new; the kernel applies the umask to 0666.
    UniqueFd fd(::openat(dest.folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return Nameless::Unsupported;
        failure = fail(os_failure("create", path, errno));
        return Nameless::Failed;
    }
    if (Status written = write_and_sync(fd.get(), bytes, path); !written) {
        failure = std::move(written);
        return Nameless::Failed;
    }
    const std::string entry = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, entry.c_str(), dest.folder.get(), dest.name.c_str(),
                 AT_SYMLINK_FOLLOW) != 0) {
        const int e = errno;
        // No /proc, or a file system that links no nameless file: the named road has its own.
        if (e == ENOENT || e == EPERM || e == EOPNOTSUPP || e == EINVAL || e == ENOSYS) {
            return Nameless::Unsupported;
        }
        failure = fail(os_failure("name", path, e));
        return Nameless::Failed;
    }
    return Nameless::Named;
}

}  // namespace

Status write_new_user_file(const fs::path& path, std::string_view temporary_name,
                           std::string_view bytes) {
    const ScopedBlockingCall blocking("write a file and flush it");
    auto dest = TAVRO_TRY(open_destination(path));
    TAVRO_TRY(check_temporary_name(dest, path, temporary_name));
    Status nameless_failure;
    switch (write_nameless(dest, path, bytes, nameless_failure)) {
        case Nameless::Named:
            sync_folder(dest, path, Naming::New);
            return {};
        case Nameless::Failed:
            return nameless_failure;
        case Nameless::Unsupported:
            break;
    }
    // The named temporary, created new; the kernel applies the umask to 0666.
    const std::string temporary(temporary_name);
    UniqueFd fd = TAVRO_TRY(create_named_temporary(dest, temporary, path, 0666));
    // Every byte on the device, the file closed (a late write error is not lost), then its name.
    return finish_atomic_write(dest, std::move(fd), temporary, path, bytes, Naming::New);
}

std::string write_atomic_temporary_name(std::string_view target_name) {
    return unique_temporary_name(target_name);
}

fs::path tmp_sibling(const fs::path& path) {
    std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        name += ".tmp";
    } else {
        name.replace(dot + 1, std::string::npos, "tmp");
    }
    return path.parent_path() / name;
}

Status write_atomic_via_tmp_sibling(const fs::path& path, std::string_view bytes) {
    const ScopedBlockingCall blocking("write a file and flush it");
    auto dest = TAVRO_TRY(open_destination(path));
    const fs::path temporary_path = tmp_sibling(path);
    const std::string temporary = temporary_path.filename().string();
    // "notes.tmp" is its own sibling: writing through it would truncate the target in place.
    if (temporary == dest.name) return fail(os_failure("write", path, EINVAL));
    // 1. The fixed temporary, held under its lock until the rename is done.
    UniqueFd fd = TAVRO_TRY(open_locked_temporary(dest, temporary, temporary_path));
    if (::ftruncate(fd.get(), 0) != 0) return fail(os_failure("truncate", temporary_path, errno));
    // 2.-5. Write, fsync, rename, fsync the folder; closing afterwards releases the lock.
    TAVRO_TRY(write_and_sync(fd.get(), bytes, path));
    return name_and_sync(dest, temporary, path, Naming::Replace);
}

Status create_private_dir(const fs::path& path, ExistingMode existing) {
    const fs::path folder = without_trailing_separators(path);
    if (folder.empty()) return fail(os_failure("create folder", path, ENOENT));
    return make_dir(folder, NewDirMode::Private, existing, 0);
}

Status create_user_dir(const fs::path& path) {
    const fs::path folder = without_trailing_separators(path);
    if (folder.empty()) return fail(os_failure("create folder", path, ENOENT));
    return make_dir(folder, NewDirMode::LikeUserFolders, ExistingMode::Keep, 0);
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes, FileKinds kinds) {
    auto read = read_capped<std::string>(path, max_bytes, kinds);
    if (!read) return fail(std::move(read.error().message));
    return std::move(*read);
}

Result<std::vector<std::uint8_t>> read_file_bytes(const fs::path& path, std::size_t max_bytes,
                                                  FileKinds kinds) {
    auto read = read_capped<std::vector<std::uint8_t>>(path, max_bytes, kinds);
    if (!read) return fail(std::move(read.error().message));
    return std::move(*read);
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path, std::size_t max_bytes,
                                                       FileKinds kinds) {
    auto read = read_capped<std::string>(path, max_bytes, kinds);
    if (read) return std::optional<std::string>(std::move(*read));
    const int e = read.error().os_error;
    if (e == ENOENT || e == ENOTDIR) return std::optional<std::string>();
    return fail(std::move(read.error().message));
}

Status remove_file(const fs::path& path, IfMissing if_missing) {
    const ScopedBlockingCall blocking("remove a file");
    if (::unlink(path.c_str()) == 0) return {};
    const int e = errno;
    if ((e == ENOENT || e == ENOTDIR) && if_missing == IfMissing::Succeed) return {};
    return fail(os_failure("remove", path, e));
}

bool is_write_atomic_temporary(std::string_view file_name, std::string_view target_name) {
    // ".{target}." then "{pid}.{counter}.{hex}", then ".tmp".
    const std::string_view target = target_name.substr(0, kMaxNameInTemporary);
    if (file_name.size() < target.size() + 2 || file_name[0] != '.' ||
        file_name.substr(1, target.size()) != target || file_name[target.size() + 1] != '.') {
        return false;
    }
    std::string_view rest = file_name.substr(target.size() + 2);
    if (!rest.ends_with(".tmp")) return false;
    rest.remove_suffix(4);
    const auto take_field = [&rest]() {
        const std::size_t dot = rest.find('.');
        const std::string_view field = rest.substr(0, dot);
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        return std::pair{field, dot != std::string_view::npos};
    };
    const auto is_decimal = [](std::string_view field) {
        return !field.empty() &&
               std::ranges::all_of(field, [](char c) { return c >= '0' && c <= '9'; });
    };
    const auto [pid, more_after_pid] = take_field();
    const auto [counter, more_after_counter] = take_field();
    if (!more_after_pid || !more_after_counter || !is_decimal(pid) || !is_decimal(counter)) {
        return false;
    }
    return rest.size() == 16 && std::ranges::all_of(rest, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

Status remove_files_named(const fs::path& folder,
                          const std::function<bool(std::string_view)>& ours) {
    const ScopedBlockingCall blocking("remove files");
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return fail(os_failure("open folder", folder, errno));
    }
    // The listing owns a descriptor of its own; removals go through `fd`.
    UniqueFd for_listing(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    DIR* listing = for_listing.valid() ? ::fdopendir(for_listing.get()) : nullptr;
    if (listing == nullptr) return fail(os_failure("open folder", folder, errno));
    (void)for_listing.release();  // the listing closes it
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != ".." && ours(name)) names.emplace_back(name);
    }
    ::closedir(listing);
    Status first_failure;
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            continue;
        }
        if (::unlinkat(fd.get(), name.c_str(), 0) != 0 && errno != ENOENT && first_failure) {
            first_failure = fail(os_failure("remove", folder / name, errno));
        }
    }
    return first_failure;
}

Status remove_write_atomic_temporaries(const fs::path& folder, std::string_view target_name) {
    return remove_files_named(folder, [target_name](std::string_view name) {
        return is_write_atomic_temporary(name, target_name);
    });
}

Status sync_folder(const fs::path& folder) {
    const ScopedBlockingCall blocking("flush a folder");
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return fail(os_failure("open folder", folder, errno));
    if (const int e = fsync_retrying(fd.get()); e != 0) {
        return fail(os_failure("fsync folder", folder, e));
    }
    return {};
}

std::string text_relative_to(std::string_view text, const fs::path& folder) {
    const auto replace_all = [](std::string& in, const std::string& what, std::string_view with) {
        if (what.empty()) return;
        for (std::size_t at = in.find(what); at != std::string::npos;
             at = in.find(what, at + with.size())) {
            in.replace(at, what.size(), with);
        }
    };
    std::string out(text);
    std::string base = folder.lexically_normal().string();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base.empty() || base == "/") return out;
    // Inside the folder: the path below it.
    replace_all(out, base + "/", "");
    // The folder and those above it, deepest first: each by its own name.
    for (fs::path at(base); at.has_filename() && at != at.root_path(); at = at.parent_path()) {
        replace_all(out, at.string(), at.filename().string());
    }
    return out;
}

Status remove_tree(const fs::path& path, IfMissing if_missing) {
    const ScopedBlockingCall blocking("remove a folder");
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) {
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
            return fail(os_failure("remove", path, ec.value()));
        }
        if (if_missing == IfMissing::Succeed) return {};
        return fail(os_failure("remove", path, ENOENT));
    }
    fs::remove_all(path, ec);
    if (ec) return fail(os_failure("remove", path, ec.value()));
    return {};
}

}  // namespace tavro::files
