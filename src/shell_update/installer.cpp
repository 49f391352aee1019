#include "shell_update/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "web_bundle/bundle_install.h"
#include "web_bundle/zip_archive.h"

namespace tavro::shell_update {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::uint8_t, 4> kElfMagic{0x7F, 'E', 'L', 'F'};
constexpr mode_t kExecutableMode = 0755;

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool is_elf(std::span<const std::uint8_t> bytes) {
    return starts_with(bytes, kElfMagic);
}

std::string os_failure(std::string_view step, const fs::path& path, int error) {
    return with_context(std::string(step) + " " + path.string(), files::os_error_text(error));
}

// An entry that stands at the top of the archive: its name and where it is.
struct TopLevelFile {
    std::string name;
    std::size_t index = 0;
};

// The whole content of the candidate when it is an ELF executable of at most `max_bytes`; nullopt
// when it is not an executable, of which only the first bytes are read, so that a large file of
// another kind before the program neither fails the archive nor costs its decompression.
Result<std::optional<std::vector<std::uint8_t>>> read_executable(
    zip_t* archive, const web_bundle::CentralEntry& entry, const TopLevelFile& candidate,
    std::uint64_t max_bytes) {
    auto stream = TAVRO_TRY(web_bundle::open_zip_entry(archive, entry, candidate.index));
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buffer(web_bundle::kCopyBufferSize);
    for (;;) {
        const zip_int64_t n = zip_fread(stream.get(), buffer.data(), buffer.size());
        if (n < 0) return fail(web_bundle::zip_read_failure(stream.get()));
        if (n == 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
        if (out.size() >= kElfMagic.size() && !is_elf(out)) return std::nullopt;
        // Counted as it is read, one buffer at most past the cap: the size the archive declares
        // is never trusted.
        if (out.size() > max_bytes) {
            return fail(candidate.name + ": larger than " + std::to_string(max_bytes) + " bytes");
        }
    }
    if (!is_elf(out)) return std::nullopt;
    return out;
}

// The executable a ZIP installer holds, in this order:
//   1. every name must be safe; the files at the top of the archive are the candidates;
//   2. the first of them that is an ELF executable, in the byte order of the names.
Result<std::vector<std::uint8_t>> executable_from_zip(std::span<const std::uint8_t> zip,
                                                      std::uint64_t max_bytes) {
    auto opened = TAVRO_TRY(web_bundle::open_zip_archive(zip, web_bundle::kMaxZipEntries));
    const web_bundle::MemorySource source(zip);
    // 1. Every name must be safe; the files at the top are the candidates.
    std::vector<TopLevelFile> candidates;
    for (std::size_t i = 0; i < opened.entries.size(); ++i) {
        const auto& entry = opened.entries[i];
        const auto stored = TAVRO_TRY(web_bundle::read_stored_name(source, entry));
        auto name = TAVRO_TRY(web_bundle::decode_entry_name(stored, entry.flags));
        if (!web_bundle::is_safe_entry_name(name)) return fail("unsafe path `" + name + "`");
        if (web_bundle::is_directory_name(name)) continue;
        const auto components = web_bundle::entry_components(name);
        if (components.size() != 1) continue;
        candidates.push_back({std::string(components.front()), i});
    }
    // 2. The first ELF executable in the order of the names.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const TopLevelFile& a, const TopLevelFile& b) { return a.name < b.name; });
    for (const TopLevelFile& candidate : candidates) {
        auto content = TAVRO_TRY(read_executable(
            opened.archive.get(), opened.entries[candidate.index], candidate, max_bytes));
        if (content) return std::move(*content);
    }
    return fail(std::string(kBinaryNotInArchive));
}

// The prefix of the names `temporary_beside` gives.
std::string temporary_prefix(const fs::path& target) {
    return "." + target.filename().string() + ".update-";
}

// Step 0 of `install_executable`.
void remove_leftovers(const fs::path& target) {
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

// A name no other writer picks: the target's own name behind a dot, with a random tag.
Result<fs::path> temporary_beside(const fs::path& target) {
    std::array<std::uint8_t, 8> tag{};
    TAVRO_TRY(crypto::fill_random(tag));
    return target.parent_path() / (temporary_prefix(target) + base64::encode_url(tag));
}

Status write_all(int fd, std::span<const std::uint8_t> bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_failure("write", path, errno));
        if (n == 0) return fail(os_failure("write", path, EIO));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

InstallerKind installer_kind(std::span<const std::uint8_t> installer) {
    static constexpr std::array<std::uint8_t, 4> kLocal{'P', 'K', 3, 4};
    static constexpr std::array<std::uint8_t, 4> kEnd{'P', 'K', 5, 6};
    static constexpr std::array<std::uint8_t, 4> kSpanned{'P', 'K', 7, 8};
    static constexpr std::array<std::uint8_t, 8> kSpannedMarker{'P', 'K', '0', '0', 'P', 'K', 3, 4};
    if (is_elf(installer)) return InstallerKind::Executable;
    if (starts_with(installer, kLocal) || starts_with(installer, kEnd) ||
        starts_with(installer, kSpanned) || starts_with(installer, kSpannedMarker)) {
        return InstallerKind::Zip;
    }
    return InstallerKind::Unknown;
}

Result<std::span<const std::uint8_t>> executable_from_installer(
    std::span<const std::uint8_t> installer, std::uint64_t max_bytes,
    std::vector<std::uint8_t>& storage) {
    switch (installer_kind(installer)) {
        case InstallerKind::Executable:
            return installer;
        case InstallerKind::Zip: {
            auto executable = executable_from_zip(installer, max_bytes);
            if (!executable) {
                if (executable.error() == kBinaryNotInArchive) return fail(executable.error());
                return fail(with_context("installer archive", executable.error()));
            }
            storage = std::move(*executable);
            return std::span<const std::uint8_t>(storage);
        }
        case InstallerKind::Unknown:
            break;
    }
    return fail(std::string(kInvalidInstallerFormat));
}

Status install_executable(std::span<const std::uint8_t> executable, const fs::path& target) {
    // 0.
    remove_leftovers(target);
    const fs::path temporary = TAVRO_TRY(temporary_beside(target));
    // 1.
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
               kExecutableMode);
    if (fd < 0) return fail(os_failure("create", temporary, errno));
    const auto give_up = [&](std::string error) -> Status {
        ::close(fd);
        ::unlink(temporary.c_str());
        return fail(std::move(error));
    };
    if (::fchmod(fd, kExecutableMode) != 0) return give_up(os_failure("chmod", temporary, errno));
    // 2.
    if (auto written = write_all(fd, executable, temporary); !written) {
        return give_up(written.error());
    }
    if (::fsync(fd) != 0) return give_up(os_failure("flush", temporary, errno));
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return fail(os_failure("close", temporary, error));
    }
    // 3.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return fail(os_failure("replace", target, error));
    }
    const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
    return {};
}

}  // namespace tavro::shell_update
