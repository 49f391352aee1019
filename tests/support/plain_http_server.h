// A plain HTTP server (no TLS) on 127.0.0.1 for the few tests that need one: every request gets
// the same answer, with a Content-Length, and its connection closed; the request targets are kept.
//
// Threads: it serves on a thread of its own; `targets` from any thread. Destroying it stops the
// thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace tavro::testing {

class PlainHttpServer {
public:
    explicit PlainHttpServer(std::string body)
        : body_(std::move(body)), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(listener_.get(), 8);
        socklen_t length = sizeof(address);
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~PlainHttpServer() {
        // Wakes the accept.
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    PlainHttpServer(const PlainHttpServer&) = delete;
    PlainHttpServer& operator=(const PlainHttpServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }

    // The request targets, in the order they came.
    [[nodiscard]] std::vector<std::string> targets() const {
        std::lock_guard lock(mutex_);
        return targets_;
    }

private:
    void serve() {
        for (;;) {
            const files::UniqueFd connection(
                ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection.valid()) return;
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(connection.get(), buffer, sizeof(buffer));
                if (n <= 0) break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            const std::size_t start = head.find(' ');
            const std::size_t end = head.find(' ', start + 1);
            if (start != std::string::npos && end != std::string::npos) {
                std::lock_guard lock(mutex_);
                targets_.push_back(head.substr(start + 1, end - start - 1));
            }
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                "\r\nConnection: close\r\n\r\n" + body_;
            (void)files::write_all(connection.get(), answer);  // a client that left hears nothing
        }
    }

    std::string body_;
    files::UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
};

}  // namespace tavro::testing
