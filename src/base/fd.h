// The one owner of a file descriptor, and the one loop that writes a whole buffer to one.
//
// Blocking POSIX calls on the caller's thread, as everything in base/files. Errors come back as the
// errno value, so each caller words its own "context: cause" (files::os_failure).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace tavro::files {

// An open descriptor, closed when its owner goes. Move-only; -1 owns nothing.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

    // Closes now and reports close's own error (which a later fsync could not), never retrying on
    // EINTR: Linux has released the descriptor by then. 0 when it closed cleanly.
    [[nodiscard]] int close_reporting_errno();

    // Closes the descriptor held, if any, and holds `fd` instead.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Writes all of `bytes` to `fd`, going on after EINTR and short writes. 0 when all were written,
// else the errno of the failing write; EIO when a write accepts nothing and reports no error, which
// would otherwise loop for ever.
[[nodiscard]] int write_all(int fd, std::span<const std::uint8_t> bytes);
[[nodiscard]] int write_all(int fd, std::string_view bytes);

}  // namespace tavro::files
