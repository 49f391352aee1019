#include "web_bundle/bundle_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/zip_archive.h"
#include "base/zip_names.h"
#include "web_bundle/bundle_store.h"
#include "web_bundle/probation.h"

namespace tavro::web_bundle {

using update_source::BundleError;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHashBufferSize = 256 * 1024;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;

using InstallResult = Result<void, BundleError>;

std::unexpected<BundleError> io_error(std::string_view context, const fs::path& path, int error) {
    return std::unexpected(BundleError::io(files::os_failure(context, path, error)));
}

std::unexpected<BundleError> bad_zip(std::string_view reason) {
    return std::unexpected(BundleError::bad_zip(reason));
}

using files::UniqueFd;

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0F]);
    }
    return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

// Step 1 of `install_bundle`: the digest of the open file, read through one buffer.
Result<std::string, BundleError> sha256_of(int fd, std::uint64_t size, const fs::path& path) {
    auto hasher = crypto::Sha256Hasher::create();
    if (!hasher) return std::unexpected(BundleError::io(hasher.error()));
    std::vector<std::uint8_t> buffer(kHashBufferSize);
    std::uint64_t offset = 0;
    while (offset < size) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_error("read", path, errno);
        if (n == 0) break;
        if (auto fed = hasher->update(std::span(buffer.data(), static_cast<std::size_t>(n)));
            !fed) {
            return std::unexpected(BundleError::io(fed.error()));
        }
        offset += static_cast<std::uint64_t>(n);
    }
    auto digest = hasher->finish();
    if (!digest) return std::unexpected(BundleError::io(digest.error()));
    return hex_lower(*digest);
}

// Step 3 of `install_bundle`: the zip moves into "staging" under its copy's name; across file
// systems it is copied.
InstallResult move_into_staging(const fs::path& from, const fs::path& to) {
    if (from == to) return {};
    std::error_code error;
    fs::rename(from, to, error);
    if (!error) return {};
    if (error != std::errc::cross_device_link) return io_error("move", to, error.value());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (error) return io_error("copy", to, error.value());
    fs::remove(from, error);
    return {};
}

// The folders and files of one unpack, all reached from the unpack folder's descriptor without
// following any link, so nothing is ever written outside it.
class UnpackFolder {
public:
    static Result<UnpackFolder, BundleError> create(const fs::path& path) {
        if (::mkdir(path.c_str(), kFolderMode) != 0) return io_error("create folder", path, errno);
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) return io_error("open folder", path, errno);
        if (::fchmod(fd.get(), kFolderMode) != 0) return io_error("chmod", path, errno);
        return UnpackFolder(path, std::move(fd));
    }

    [[nodiscard]] int fd() const { return fd_.get(); }

    // The folder `components` names, created with its missing parents; the descriptor of the last.
    Result<UniqueFd, BundleError> open_folders(std::span<const std::string_view> components) const {
        UniqueFd current(::dup(fd_.get()));
        if (!current.valid()) return io_error("open folder", path_, errno);
        fs::path where = path_;
        for (const std::string_view component : components) {
            const std::string name(component);
            where /= name;
            const bool created = ::mkdirat(current.get(), name.c_str(), kFolderMode) == 0;
            if (!created && errno != EEXIST) return io_error("create folder", where, errno);
            UniqueFd next(::openat(current.get(), name.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid()) return io_error("open folder", where, errno);
            // The umask must not narrow what the bundle server needs to read.
            if (created && ::fchmod(next.get(), kFolderMode) != 0) {
                return io_error("chmod", where, errno);
            }
            current = std::move(next);
        }
        return current;
    }

    // Creates or truncates the file `components` names, mode 0644 whatever the umask.
    Result<UniqueFd, BundleError> create_file(std::span<const std::string_view> components) const {
        if (components.empty()) return io_error("create", path_, EISDIR);
        auto parent = TAVRO_TRY(open_folders(components.first(components.size() - 1)));
        const std::string leaf(components.back());
        UniqueFd file(::openat(parent.get(), leaf.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                               kFileMode));
        if (!file.valid()) return io_error("create", path_ / leaf, errno);
        if (::fchmod(file.get(), kFileMode) != 0) return io_error("chmod", path_ / leaf, errno);
        return file;
    }

    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    UnpackFolder(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    fs::path path_;
    UniqueFd fd_;
};

// Steps 5 and 6 of `install_bundle`: the shared opening (base/zip_archive.h), over the bytes hashed.
Result<zip::ZipArchive, BundleError> open_archive(int fd, std::uint64_t size) {
    auto opened = zip::open_zip_archive(fd, size, zip::kMaxZipEntries);
    if (!opened) return bad_zip(opened.error());
    return std::move(*opened);
}

// Step 8.1 of `install_bundle`.
Result<zip::ZipEntryStream, BundleError> open_entry(zip_t* archive, const zip::CentralEntry& entry,
                                                    std::size_t index) {
    auto stream = zip::open_zip_entry(archive, entry, index);
    if (!stream) return bad_zip(stream.error());
    return std::move(*stream);
}

class Unpacker {
public:
    Unpacker(const WebBundlePaths& paths, const UnpackFolder& folder, zip_t* archive,
             const zip::ByteSource& source)
        : paths_(paths),
          folder_(folder),
          archive_(archive),
          source_(source),
          buffer_(zip::kCopyBufferSize) {}

    // Step 8 of `install_bundle` for entry `index`.
    InstallResult unpack(const zip::CentralEntry& entry, std::size_t index) {
        // 8.1
        auto stream = TAVRO_TRY(open_entry(archive_, entry, index));
        // 8.2 The name as stored, decoded as the format says.
        auto stored = zip::read_stored_name(source_, entry);
        if (!stored) return bad_zip(stored.error());
        auto name = zip::decode_entry_name(*stored, entry.flags);
        if (!name) return bad_zip(name.error());
        if (!zip::is_safe_entry_name(*name)) return bad_zip("unsafe path `" + shown(*name) + "`");
        // 8.3
        const auto components = zip::entry_components(*name);
        // 8.4 A directory entry's data, if any, is never read.
        if (zip::is_directory_name(*name)) {
            auto folder = TAVRO_TRY(folder_.open_folders(components));
            return {};
        }
        // 8.5
        auto file = TAVRO_TRY(folder_.create_file(components));
        // 8.6
        const std::uint64_t allowance =
            std::min(paths_.max_unpacked_entry,
                     paths_.max_unpacked_total - std::min(paths_.max_unpacked_total, total_));
        // 8.7 Only the bytes the stream produces count, whatever the archive declares.
        std::uint64_t count = 0;
        for (;;) {
            const zip_int64_t n = zip_fread(stream.get(), buffer_.data(), buffer_.size());
            if (n < 0) return std::unexpected(BundleError::io(zip::zip_read_failure(stream.get())));
            if (n == 0) break;
            count += static_cast<std::uint64_t>(n);
            if (count > allowance) return bad_zip("unpacked size too large");
            const std::span piece(buffer_.data(), static_cast<std::size_t>(n));
            if (auto written = files::write_to(file.get(), piece, folder_.path() / *name);
                !written) {
                return std::unexpected(BundleError::io(written.error()));
            }
        }
        // 8.8
        total_ += count;
        return {};
    }

private:
    // A name as an error shows it: a NUL would end the line it is printed on.
    static std::string shown(std::string_view name) {
        std::string out;
        for (const char c : name) {
            if (c == '\0') {
                out += "\\0";
            } else {
                out.push_back(c);
            }
        }
        return out;
    }

    const WebBundlePaths& paths_;
    const UnpackFolder& folder_;
    zip_t* archive_;
    const zip::ByteSource& source_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t total_ = 0;
};

// Steps 5 to 10 into the unpack folder at `unpack`.
InstallResult unpack_archive(const WebBundlePaths& paths, int zip_fd, std::uint64_t zip_size,
                             const fs::path& unpack) {
    // 5.-6.
    auto opened = TAVRO_TRY(open_archive(zip_fd, zip_size));
    // 7.
    auto folder = TAVRO_TRY(UnpackFolder::create(unpack));
    // 8.
    const zip::FileSource source(zip_fd, zip_size);
    Unpacker unpacker(paths, folder, opened.archive.get(), source);
    for (std::size_t i = 0; i < opened.entries.size(); ++i) {
        TAVRO_TRY(unpacker.unpack(opened.entries[i], i));
    }
    // 9. A folder of that name, or one in a subfolder, does not count.
    struct stat index {};
    if (::fstatat(folder.fd(), std::string(kIndexFileName).c_str(), &index, AT_SYMLINK_NOFOLLOW) !=
            0 ||
        !S_ISREG(index.st_mode)) {
        return bad_zip("no index.html at the top level");
    }
    // 10. One flush for the whole file system instead of one per file.
    if (::syncfs(folder.fd()) != 0) return io_error("flush", unpack, errno);
    return {};
}

}  // namespace

fs::path download_path(const WebBundlePaths& paths, std::string_view version) {
    return paths.root / kStagingFolderName / (std::string(version) + ".tmp");
}

InstallResult prepare_staging(const WebBundlePaths& paths) {
    if (auto created = create_root(paths.root); !created) {
        return std::unexpected(BundleError::io(created.error()));
    }
    if (auto created = files::create_private_dir(paths.root / kStagingFolderName); !created) {
        return std::unexpected(BundleError::io(created.error()));
    }
    return {};
}

InstallResult install_bundle(const WebBundlePaths& paths, const Manifest& manifest,
                             const fs::path& zip_file) {
    const fs::path staging = paths.root / kStagingFolderName;
    const fs::path zip_copy = staging / (manifest.version + ".zip");
    const fs::path unpack = staging / (manifest.version + std::string(kPartialSuffix));
    const fs::path version_folder = paths.root / manifest.version;

    // 1. The digest, before anything is written.
    UniqueFd zip(::open(zip_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!zip.valid()) return io_error("open", zip_file, errno);
    struct stat zip_stat {};
    if (::fstat(zip.get(), &zip_stat) != 0) return io_error("stat", zip_file, errno);
    if (!S_ISREG(zip_stat.st_mode)) return io_error("open", zip_file, EINVAL);
    const auto zip_size = static_cast<std::uint64_t>(zip_stat.st_size);
    const auto digest = TAVRO_TRY(sha256_of(zip.get(), zip_size, zip_file));
    if (!equal_ignoring_case(digest, manifest.sha256)) {
        return std::unexpected(BundleError::digest());
    }
    // 2.
    TAVRO_TRY(prepare_staging(paths));
    // 3. The open descriptor keeps reading the same file wherever its name goes.
    TAVRO_TRY(move_into_staging(zip_file, zip_copy));
    // 4.
    (void)files::remove_tree(unpack, files::IfMissing::Succeed);  // the unpack refuses what stays
    // 5.-10. A failure takes the unpack folder away; the zip copy stays.
    if (auto unpacked = unpack_archive(paths, zip.get(), zip_size, unpack); !unpacked) {
        (void)files::remove_tree(unpack, files::IfMissing::Succeed);  // cleared next time
        return unpacked;
    }
    zip.reset();
    // 11.
    remove_bundle_folder(paths.root, manifest.version);
    std::error_code renamed;
    fs::rename(unpack, version_folder, renamed);
    if (renamed) return io_error("rename into place", version_folder, renamed.value());
    // The folder's new name is on the device before any marker names it.
    if (auto flushed = files::sync_folder(paths.root); !flushed) {
        return std::unexpected(BundleError::io(flushed.error()));
    }
    // 12.
    if (auto marked = set_marker(paths.root, Marker::Pending, manifest.version); !marked) {
        return std::unexpected(BundleError::io(marked.error()));
    }
    // 13.
    (void)files::remove_file(zip_copy, files::IfMissing::Succeed);  // a left copy goes at a prune
    return {};
}

}  // namespace tavro::web_bundle
