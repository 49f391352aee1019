// A raw TCP client on 127.0.0.1 for tests that play a browser, or a client that misbehaves, against
// a local listener: it sends exactly the bytes it is given and keeps every byte it receives, so a
// test can hold an answer against its expected bytes.
//
// Blocking POSIX sockets on the test's own thread (or threads: one client per thread). The read's
// deadline only keeps a broken test from hanging; tests never assert a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/fd.h"

namespace tavro::testing {

// What a client saw of the other side until it closed.
struct RawReceived {
    std::string bytes;
    // The peer reset the connection instead of closing it.
    bool reset = false;
    // The safety deadline passed before the peer closed.
    bool timed_out = false;
};

class RawTcpClient {
public:
    // A connection to 127.0.0.1:`port`, or nullopt when nothing accepts there.
    static std::optional<RawTcpClient> connect(std::uint16_t port) {
        files::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) return std::nullopt;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return std::nullopt;
        }
        return RawTcpClient(std::move(fd));
    }

    // Sends every byte; false when the connection failed meanwhile.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // Half-closes: the other side reads the end of the stream.
    void shutdown_send() { (void)::shutdown(fd_.get(), SHUT_WR); }

    // Everything the other side sends until it closes the connection.
    RawReceived receive_all(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        RawReceived received;
        const auto end = std::chrono::steady_clock::now() + deadline;
        char buffer[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd wanted{fd_.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&wanted, 1, static_cast<int>(left.count())) == 0) {
                received.timed_out = true;
                return received;
            }
            const ssize_t count = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            if (count == 0) return received;
            if (count < 0) {
                if (errno == EINTR) continue;
                received.reset = errno == ECONNRESET;
                return received;
            }
            received.bytes.append(buffer, static_cast<std::size_t>(count));
        }
    }

    // Whether the other side has closed or reset the connection by now, without waiting and
    // without taking any byte it sent.
    bool closed_by_peer() {
        pollfd wanted{fd_.get(), POLLIN, 0};
        if (::poll(&wanted, 1, 0) <= 0) return false;
        char byte = 0;
        const ssize_t count = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    // Sends a whole request and answers what came back.
    static std::optional<RawReceived> exchange(std::uint16_t port, std::string_view request) {
        auto client = connect(port);
        if (!client || !client->send(request)) return std::nullopt;
        return client->receive_all();
    }

private:
    explicit RawTcpClient(files::UniqueFd fd) : fd_(std::move(fd)) {}

    files::UniqueFd fd_;
};

}  // namespace tavro::testing
