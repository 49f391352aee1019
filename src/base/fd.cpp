/*
 * Closes an owned descriptor and writes whole buffers, marking each write as a blocking call and
 * returning errno values rather than texts.
 */
#include "base/fd.h"

#include <unistd.h>

#include <cerrno>

#include "base/blocking.h"

namespace tavro::files {

int UniqueFd::close_reporting_errno() {
    // The descriptor is given up before close runs, so the owner holds nothing whatever close
    // reports.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
}

void UniqueFd::reset(int fd) {
    // Here close's error is dropped; a caller who needs it uses close_reporting_errno first.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int write_all(int fd, std::span<const std::uint8_t> bytes) {
    const ScopedBlockingCall blocking("write to a file");
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return 0;
}

int write_all(int fd, std::string_view bytes) {
    return write_all(fd,
                     std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace tavro::files
