#include "identity/sign_in/loopback_server.h"

#include <fcntl.h>

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "identity/sign_in/request_head.h"
#include "runtime/awaitable.h"

namespace tavro::identity {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The program opens browsers and helper processes: none of them may inherit the sign-in's sockets.
void keep_from_children(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);  // best effort
}

void close_quietly(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.close(ignored);
}

// Connections held, shared by the accept loop and every connection task.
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

// One accepted connection. Its socket and flags are touched only on the strand of its task.
struct LoopbackConnection {
    explicit LoopbackConnection(tcp::socket accepted) : socket(std::move(accepted)) {}
    tcp::socket socket;
    bool head_read = false;  // the head has arrived: the connection is being answered
    bool evicted = false;    // closed to make room for a newer connection
};

// The connections still waiting for their head, oldest first. A listener that holds as many
// connections as it may closes the one that has waited longest for each new one, so no number of
// idle local sockets can keep the browser's return out, and the descriptors stay bounded.
class WaitingConnections {
public:
    void add(const std::shared_ptr<LoopbackConnection>& connection, asio::any_io_executor strand) {
        std::lock_guard lock(mutex_);
        waiting_.push_back({connection, std::move(strand)});
    }

    // On the connection's strand, once its head has arrived.
    void remove(const LoopbackConnection* connection) {
        std::lock_guard lock(mutex_);
        std::erase_if(waiting_, [connection](const Entry& entry) {
            auto held = entry.connection.lock();
            return held == nullptr || held.get() == connection;
        });
    }

    // Closes the connection that has waited longest, on its own strand; one whose head arrives
    // before the close runs is answered after all.
    void close_longest_waiting() {
        Entry oldest;
        {
            std::lock_guard lock(mutex_);
            while (!waiting_.empty() && oldest.connection.expired()) {
                oldest = std::move(waiting_.front());
                waiting_.pop_front();
            }
        }
        auto connection = oldest.connection.lock();
        if (connection == nullptr) return;
        asio::post(oldest.strand, [connection] {
            if (connection->head_read) return;
            connection->evicted = true;
            close_quietly(connection->socket);
        });
    }

private:
    struct Entry {
        std::weak_ptr<LoopbackConnection> connection;
        asio::any_io_executor strand;
    };
    std::mutex mutex_;
    std::deque<Entry> waiting_;
};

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
    (void)error;    // closed next in any case
    (void)written;  // the count says nothing more
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Serves one connection:
//   1. the head, read within the per-connection limit; past it, or when the connection was closed
//      to make room meanwhile, the connection is closed unanswered;
//   2. the answer to that head (answer_request);
//   3. the answer written within a fresh limit; whatever happens, the connection is closed.
Awaitable<void> serve_sign_in_connection(std::shared_ptr<LoopbackConnection> connection,
                                         std::shared_ptr<WaitingConnections> waiting,
                                         std::shared_ptr<const LoopbackReturnCallback> forward,
                                         LoopbackLimits limits, std::uint16_t port,
                                         ConnectionSlot slot) {
    (void)slot;  // held only for its lifetime
    tcp::socket& socket = connection->socket;
    asio::steady_timer limit(co_await asio::this_coro::executor, limits.connection_limit);
    auto head = co_await (read_request_head(socket) || limit.async_wait(kAsTuple));
    connection->head_read = true;
    waiting->remove(connection.get());
    if (head.index() != 0 || connection->evicted) {
        close_quietly(socket);
        co_return;
    }
    const LoopbackAnswer answer = answer_request(std::get<0>(head), port, *forward);
    limit.expires_after(limits.connection_limit);
    auto written =
        co_await (write_response(socket, response_bytes(answer)) || limit.async_wait(kAsTuple));
    (void)written;  // written or timed out: closed either way
    close_quietly(socket);
}

// The accept loop:
//   1. the port, from the listener's own address; unreadable, the loop ends at once;
//   2. the deadline, its start plus the lifetime, fixed once;
//   3. accept until the deadline passes or an accept fails (or the task is stopped, which ends the
//      wait it is in); each connection becomes a task of its own strand, listed as waiting for its
//      head; when `max_connections` are held already, the one that has waited longest is closed to
//      make room; the loop waits again at once;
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
        auto held = std::make_shared<ConnectionCount>(0);
        auto waiting = std::make_shared<WaitingConnections>();
        for (;;) {
            auto next =
                co_await (listener->async_accept(kAsTuple) || deadline.async_wait(kAsTuple));
            if (next.index() != 0) break;
            auto [accept_error, socket] = std::get<0>(std::move(next));
            if (accept_error) break;
            keep_from_children(socket.native_handle());
            if (held->fetch_add(1) >= limits.max_connections) waiting->close_longest_waiting();
            auto connection = std::make_shared<LoopbackConnection>(std::move(socket));
            auto strand = runtime->make_strand();
            waiting->add(connection, strand);
            runtime->spawn_on(std::move(strand), "sign-in loopback connection",
                              serve_sign_in_connection(std::move(connection), waiting, forward,
                                                       limits, port, ConnectionSlot(held)));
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
