#include "identity/native_signin/loopback_server.h"

#include <fcntl.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "identity/native_signin/request_head.h"
#include "runtime/awaitable.h"

namespace tavro::identity {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Connections being served, shared by the accept loop and every connection task.
using ConnectionCount = std::atomic<std::size_t>;

// A connection's share of the count, given back when its task ends however it ends.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<ConnectionCount> count) : count_(std::move(count)) {}
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() {
        if (count_) count_->fetch_sub(1);
    }

private:
    std::shared_ptr<ConnectionCount> count_;
};

// The program opens browsers and helper processes: none of them may inherit the sign-in's sockets.
void keep_from_children(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void close_quietly(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.close(ignored);
}

// Reads until the head holds its blank line or more than kHeadStopSize bytes; a read error or the
// end of the stream ends the reading too. Answers the bytes read; never fails.
Awaitable<std::string> read_request_head(tcp::socket& socket) {
    RequestHead head;
    std::array<char, kHeadReadSize> area{};
    while (head.wants_more()) {
        auto [error, count] = co_await socket.async_read_some(asio::buffer(area), kAsTuple);
        if (error || count == 0) break;
        head.append(std::string_view(area.data(), count));
    }
    co_return std::move(head).take();
}

// Writes the whole answer, then shuts down the sending side whether or not the writing succeeded.
// Errors are dropped: the connection is closed next in any case.
Awaitable<void> write_response(tcp::socket& socket, std::string_view response) {
    auto [error, written] = co_await asio::async_write(socket, asio::buffer(response), kAsTuple);
    (void)error;
    (void)written;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Serves one connection:
//   1. the head, read within the per-connection limit; past it, the connection is closed unanswered;
//   2. the answer to that head (answer_request);
//   3. the answer written within a fresh limit; whatever happens, the connection is closed.
Awaitable<void> serve_sign_in_connection(tcp::socket socket,
                                         std::shared_ptr<const LoopbackReturnCallback> forward,
                                         LoopbackLimits limits, std::uint16_t port,
                                         ConnectionSlot slot) {
    (void)slot;
    asio::steady_timer limit(co_await asio::this_coro::executor, limits.connection_limit);
    auto head = co_await (read_request_head(socket) || limit.async_wait(kAsTuple));
    if (head.index() != 0) {
        close_quietly(socket);
        co_return;
    }
    const LoopbackAnswer answer = answer_request(std::get<0>(head), port, *forward);
    limit.expires_after(limits.connection_limit);
    auto written =
        co_await (write_response(socket, response_bytes(answer)) || limit.async_wait(kAsTuple));
    (void)written;
    close_quietly(socket);
}

// The accept loop:
//   1. the port, from the listener's own address; unreadable, the loop ends at once;
//   2. the deadline, its start plus the lifetime, fixed once;
//   3. accept until the deadline passes or an accept fails (or the task is stopped, which ends the
//      wait it is in); each connection becomes a task of its own (one beyond `max_connections`
//      served at once is closed unanswered), and the loop waits again at once;
//   4. the listener is closed; connections already accepted run on.
Awaitable<void> run_sign_in_loopback(std::shared_ptr<tcp::acceptor> listener,
                                     std::shared_ptr<const LoopbackReturnCallback> forward,
                                     LoopbackLimits limits, AsyncRuntime* runtime) {
    boost::system::error_code error;
    const tcp::endpoint local = listener->local_endpoint(error);
    if (!error) {
        const std::uint16_t port = local.port();
        asio::steady_timer deadline(co_await asio::this_coro::executor,
                                    std::chrono::steady_clock::now() + limits.lifetime);
        auto served = std::make_shared<ConnectionCount>(0);
        for (;;) {
            auto next =
                co_await (listener->async_accept(kAsTuple) || deadline.async_wait(kAsTuple));
            if (next.index() != 0) break;
            auto [accept_error, socket] = std::get<0>(std::move(next));
            if (accept_error) break;
            keep_from_children(socket.native_handle());
            if (served->fetch_add(1) >= limits.max_connections) {
                served->fetch_sub(1);
                close_quietly(socket);
                continue;
            }
            runtime->spawn("sign-in loopback connection",
                           serve_sign_in_connection(std::move(socket), forward, limits, port,
                                                    ConnectionSlot(served)));
        }
    }
    listener->close(error);
}

}  // namespace

Result<OpenedLoopback> open_sign_in_loopback(App& app,
                                             std::shared_ptr<const LoopbackReturnCallback> forward,
                                             const LoopbackLimits& limits) {
    AsyncRuntime& runtime = app.runtime();
    auto listener = std::make_shared<tcp::acceptor>(runtime.executor());
    boost::system::error_code error;
    const tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
    if (listener->open(any_port.protocol(), error); error) return fail(error.message());
    keep_from_children(listener->native_handle());
    if (listener->bind(any_port, error); error) return fail(error.message());
    if (listener->listen(asio::socket_base::max_listen_connections, error); error) {
        return fail(error.message());
    }
    const tcp::endpoint bound = listener->local_endpoint(error);
    if (error) return fail(error.message());
    TaskHandle task = runtime.spawn(
        "sign-in loopback",
        run_sign_in_loopback(std::move(listener), std::move(forward), limits, &runtime));
    return OpenedLoopback{bound.port(), std::make_shared<const LoopbackStop>(std::move(task))};
}

}  // namespace tavro::identity
