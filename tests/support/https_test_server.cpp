// The one Beast + TLS translation unit of the tests: it compiles slowly, so everything that needs a
// local HTTPS server shares this one.
#include "support/https_test_server.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tavro::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kRequestBodyLimit = 64ull * 1024 * 1024;

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A reset, not a close: the peer sees ECONNRESET.
void reset(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::socket::linger(true, 0), ignored);
    socket.close(ignored);
}

asio::awaitable<void> wait_until_stopped() {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::steady_clock::time_point::max());
    co_await timer.async_wait(kTuple);
}

}  // namespace

std::vector<std::string> RecordedRequest::all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) out.push_back(value);
    }
    return out;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

struct HttpsTestServer::State {
    // First, so that it goes last: destroying it destroys the connections' coroutines.
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    Options options;
    std::vector<std::thread> threads;

    mutable std::mutex mutex;
    TestHandler handler;
    std::vector<RecordedRequest> requests;
    std::atomic<std::size_t> connections{0};

    TestHandler current_handler() const {
        std::lock_guard lock(mutex);
        return handler;
    }

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(tcp::socket socket, std::size_t connection);
    asio::awaitable<bool> answer(beast::ssl_stream<beast::tcp_stream>& stream,
                                 const TestReply& reply, bool keep_alive);
};

asio::awaitable<void> HttpsTestServer::State::accept_loop() {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(kTuple);
        if (error) co_return;
        const std::size_t connection = connections.fetch_add(1);
        asio::co_spawn(io, serve(std::move(socket), connection), asio::detached);
    }
}

asio::awaitable<void> HttpsTestServer::State::serve(tcp::socket socket, std::size_t connection) {
    switch (options.on_connect) {
        case OnConnect::Reset:
            reset(socket);
            co_return;
        case OnConnect::NeverSpeak:
            co_await wait_until_stopped();
            co_return;
        case OnConnect::Serve:
            break;
    }
    socket.set_option(tcp::no_delay(true));
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    auto [handshake] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (handshake) co_return;
    beast::flat_buffer buffer;
    for (std::size_t on_connection = 0;; ++on_connection) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kRequestBodyLimit);
        auto [read, bytes] = co_await http::async_read(stream, buffer, parser, kTuple);
        (void)bytes;
        if (read) co_return;
        http::request<http::string_body> request = parser.release();

        RecordedRequest recorded;
        recorded.method = std::string(request.method_string());
        recorded.target = std::string(request.target());
        for (const auto& field : request) {
            recorded.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        }
        recorded.body = std::move(request.body());
        recorded.connection = connection;
        recorded.on_connection = on_connection;
        TestHandler handler = current_handler();
        TestReply reply = handler ? handler(recorded) : TestReply{};
        if (options.record) {
            std::lock_guard lock(mutex);
            requests.push_back(std::move(recorded));
        }

        switch (reply.action) {
            case TestReply::Action::Reset:
                reset(beast::get_lowest_layer(stream).socket());
                co_return;
            case TestReply::Action::Stall:
                co_await wait_until_stopped();
                co_return;
            case TestReply::Action::CloseSilently: {
                beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
                auto [closed] = co_await stream.async_shutdown(kTuple);
                (void)closed;
                co_return;
            }
            case TestReply::Action::CorruptRecord: {
                // An application-data record whose bytes no key decrypts: the client's TLS layer
                // refuses it with a fatal alert (bad record MAC), with no system error.
                std::string record("\x17\x03\x03\x00\x40", 5);
                for (int i = 0; i < 0x40; ++i) record.push_back(static_cast<char>(i * 37 + 11));
                auto [written, size] = co_await asio::async_write(
                    beast::get_lowest_layer(stream).socket(), asio::buffer(record), kTuple);
                (void)written;
                (void)size;
                boost::system::error_code ignored;
                beast::get_lowest_layer(stream).socket().close(ignored);
                co_return;
            }
            case TestReply::Action::EndlessHead: {
                const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
                std::string piece = "HTTP/1.1 200 OK\r\n";
                for (;;) {
                    auto [written, size] =
                        co_await asio::async_write(stream, asio::buffer(piece), kTuple);
                    (void)size;
                    if (written) co_return;
                    piece = line;
                }
            }
            case TestReply::Action::Answer:
                break;
        }
        const bool keep_going = co_await answer(stream, reply, request.keep_alive());
        if (!keep_going) {
            beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
            auto [closed] = co_await stream.async_shutdown(kTuple);
            (void)closed;
            co_return;
        }
    }
}

asio::awaitable<bool> HttpsTestServer::State::answer(beast::ssl_stream<beast::tcp_stream>& stream,
                                                     const TestReply& reply, bool keep_alive) {
    if (reply.framing == TestReply::Framing::Chunked) {
        http::response<http::empty_body> head{static_cast<http::status>(reply.status), 11};
        for (const auto& [name, value] : reply.headers) head.insert(name, value);
        head.chunked(true);
        head.keep_alive(keep_alive);
        http::response_serializer<http::empty_body> serializer(head);
        auto [written, size] = co_await http::async_write_header(stream, serializer, kTuple);
        if (written) co_return false;
        for (std::size_t at = 0; at < reply.body.size(); at += reply.chunk_bytes) {
            const std::size_t length = std::min(reply.chunk_bytes, reply.body.size() - at);
            auto [chunk, n] = co_await asio::async_write(
                stream, http::make_chunk(asio::buffer(reply.body.data() + at, length)), kTuple);
            if (chunk) co_return false;
        }
        auto [last, n] = co_await asio::async_write(stream, http::make_chunk_last(), kTuple);
        co_return !last && keep_alive;
    }
    http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
    for (const auto& [name, value] : reply.headers) response.insert(name, value);
    response.body() = reply.body;
    if (reply.framing == TestReply::Framing::Close) {
        response.keep_alive(false);
    } else {
        response.keep_alive(keep_alive);
        if (reply.announced_length) {
            response.content_length(*reply.announced_length);
        } else {
            response.prepare_payload();
        }
    }
    auto [written, size] = co_await http::async_write(stream, response, kTuple);
    (void)size;
    co_return !written && keep_alive && reply.framing != TestReply::Framing::Close &&
        !reply.announced_length;
}

HttpsTestServer::HttpsTestServer(Options options) : state_(std::make_shared<State>()) {
    State& state = *state_;
    state.options = std::move(options);
    state.tls.use_certificate_chain(asio::buffer(state.options.certificate.certificate_pem));
    state.tls.use_private_key(asio::buffer(state.options.certificate.key_pem),
                              asio::ssl::context::pem);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), state.options.port);
    state.acceptor.open(endpoint.protocol());
    state.acceptor.set_option(tcp::acceptor::reuse_address(true));
    state.acceptor.bind(endpoint);
    state.acceptor.listen();
    asio::co_spawn(state.io, state.accept_loop(), asio::detached);
    for (std::size_t i = 0; i < std::max<std::size_t>(1, state.options.threads); ++i) {
        state.threads.emplace_back([&state] { state.io.run(); });
    }
}

HttpsTestServer::~HttpsTestServer() {
    state_->io.stop();
    for (auto& thread : state_->threads) thread.join();
}

std::uint16_t HttpsTestServer::port() const {
    return state_->acceptor.local_endpoint().port();
}

void HttpsTestServer::set_handler(TestHandler handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

std::vector<RecordedRequest> HttpsTestServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t HttpsTestServer::connections() const {
    return state_->connections.load();
}

}  // namespace tavro::testing
