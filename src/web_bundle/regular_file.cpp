#include "web_bundle/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace tavro::web_bundle {

namespace {

class ScopedFd {
public:
    explicit ScopedFd(int fd) : fd_(fd) {}
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    ~ScopedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// Reads into any contiguous byte buffer with resize() and data().
template <class Buffer>
std::optional<Buffer> read_capped(const std::filesystem::path& path, std::size_t max_bytes) {
    // O_NONBLOCK: opening a FIFO without a writer would otherwise wait forever; it has no effect
    // on reads of a regular file.
    const ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) return std::nullopt;

    // The size may change under us: read until the end, but never past max_bytes + 1.
    const std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
    Buffer out;
    std::size_t filled = 0;
    std::size_t capacity = static_cast<std::size_t>(st.st_size) + 1;
    for (;;) {
        if (capacity > limit) capacity = limit;
        out.resize(capacity);
        const ssize_t n =
            ::read(fd.get(), reinterpret_cast<char*>(out.data()) + filled, capacity - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
        if (filled > max_bytes) return std::nullopt;
        if (filled == capacity) capacity *= 2;
    }
    out.resize(filled);
    return out;
}

}  // namespace

bool is_existing_regular_file(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::size_t max_bytes) {
    return read_capped<std::string>(path, max_bytes);
}

std::optional<std::vector<std::uint8_t>> read_regular_file_bytes(const std::filesystem::path& path,
                                                                 std::size_t max_bytes) {
    return read_capped<std::vector<std::uint8_t>>(path, max_bytes);
}

}  // namespace tavro::web_bundle
