/*
 * System-call helpers for the Unix-domain connection between a launching process and the running
 * instance. wait_ready polls with the time still left before a shared deadline, and read_exact and
 * send_all loop over non-blocking calls with it, so every step of one exchange spends from the
 * same budget. read_message reads the nine-byte header, checks the announced length, then reads
 * and decodes the body. The primary replies with send_answer, and the launch closes its side with
 * withdraw_launch, which still collects an answer that had already arrived.
 */
#include "platform/linux/instance_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/linux/instance_failure.h"
#include "platform/linux/single_instance.h"

namespace tavro::platform_linux {

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!socket_path_fits(path)) {
        return fail(instance_failure("socket path too long: " + path.string()));
    }
    // The check above leaves room in sun_path, and the zero-initialized address supplies the
    // terminating NUL, since only the path's characters are copied.
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return address;
}

bool peer_is_same_user(int fd) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    // A failed query counts as a different user, so a peer whose identity cannot be read is
    // refused.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    return credentials.uid == ::geteuid();
}

std::optional<pid_t> peer_process(int fd) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
    // A pid of zero or below is reported as nothing rather than passed on.
    if (credentials.pid <= 0) return std::nullopt;
    return credentials.pid;
}

// Waits until `fd` is ready for `events` or the deadline passes.
Status wait_ready(int fd, short events, Deadline deadline) {
    while (true) {
        // Recomputed on each pass, so a retry after EINTR waits only for what remains; with 300 ms
        // left and an interrupt after 100 ms, the next poll gets about 200 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail(instance_failure("the peer did not answer in time"));
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        // poll also reports error and hang-up states as ready; the recv or send that follows turns
        // them into a result.
        if (ready > 0) return {};
        if (ready < 0 && errno != EINTR) return fail(instance_os_failure("poll", errno));
    }
}

Status read_exact(int fd, std::uint8_t* out, std::size_t size, Deadline deadline) {
    std::size_t done = 0;
    while (done < size) {
        TAVRO_TRY(wait_ready(fd, POLLIN, deadline));
        // MSG_DONTWAIT keeps a spurious wakeup from blocking past the deadline; EAGAIN then loops
        // back into wait_ready.
        const ssize_t got = ::recv(fd, out + done, size - done, MSG_DONTWAIT);
        // A zero-byte read means the peer closed its end before all `size` bytes came.
        if (got == 0) return fail(instance_failure("the peer closed the connection"));
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return fail(instance_os_failure("read", errno));
        }
        done += static_cast<std::size_t>(got);
    }
    return {};
}

Status send_all(int fd, std::string_view bytes, Deadline deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        TAVRO_TRY(wait_ready(fd, POLLOUT, deadline));
        const ssize_t sent =
            ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return fail(instance_os_failure("write", errno));
        }
        done += static_cast<std::size_t>(sent);
    }
    return {};
}

// One frame from a connection: the header first, so the body's size is checked before reading it.
Result<InstanceMessage> read_message(int fd, Deadline deadline) {
    std::vector<std::uint8_t> frame(kInstanceHeaderBytes);
    TAVRO_TRY(read_exact(fd, frame.data(), frame.size(), deadline));
    const std::uint32_t body_size = instance_body_size(frame);
    // Checked before resizing, so a header cannot make the buffer grow past the cap;
    // decode_instance_message then runs its full checks on the assembled frame.
    if (body_size > kMaxInstanceMessageBytes - kInstanceHeaderBytes) {
        return fail(instance_failure("message too large"));
    }
    frame.resize(kInstanceHeaderBytes + body_size);
    TAVRO_TRY(read_exact(fd, frame.data() + kInstanceHeaderBytes, body_size, deadline));
    return decode_instance_message(frame);
}

void send_answer(int connection, std::uint8_t answer) {
    const char byte = static_cast<char>(answer);
    // Whether or not the sender is still there to hear it.
    (void)send_all(connection, std::string_view(&byte, 1),  // the sender may have gone
                   std::chrono::steady_clock::now() + kIoDeadline);
}

std::optional<std::uint8_t> withdraw_launch(int fd) {
    // A send of the primary either queued its byte before this shutdown or fails: the socket's
    // state lock orders the two.
    (void)::shutdown(fd, SHUT_RDWR);  // a connection already reset has nothing to withdraw
    std::uint8_t answer = 0;
    while (true) {
        // After the shutdown no new data can arrive, so one non-blocking read either finds an
        // answer byte already queued or nothing.
        const ssize_t got = ::recv(fd, &answer, 1, MSG_DONTWAIT);
        if (got == 1) return answer;
        if (got < 0 && errno == EINTR) continue;
        return std::nullopt;
    }
}

}  // namespace tavro::platform_linux
