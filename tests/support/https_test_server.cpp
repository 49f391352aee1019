// The one Beast + TLS translation unit of the tests: it compiles slowly, so everything that needs a
// local HTTPS server shares this one.
#include "support/https_test_server.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <array>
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
#include <cstring>
#include <map>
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

// TLS's close_notify, then the close.
asio::awaitable<void> close_cleanly(beast::ssl_stream<beast::tcp_stream>& stream) {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    auto [closed] = co_await stream.async_shutdown(kTuple);
    (void)closed;
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
}

// An application-data record whose bytes no key decrypts: the client's TLS layer refuses it with a
// fatal alert (bad record MAC), with no system error.
asio::awaitable<void> write_corrupt_record(tcp::socket& socket) {
    std::string record("\x17\x03\x03\x00\x40", 5);
    for (int i = 0; i < 0x40; ++i) record.push_back(static_cast<char>(i * 37 + 11));
    auto [written, size] = co_await asio::async_write(socket, asio::buffer(record), kTuple);
    (void)written;
    (void)size;
}

// The end of a connection whose client may still be sending (on HTTP/2 it acknowledges settings
// and windows at any time): the server stops sending and reads until the client closes, so that
// the close never turns into a reset because of bytes left unread.
asio::awaitable<void> half_close_and_drain(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 16 * 1024> sink{};
    for (;;) {
        auto [read, count] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
        (void)count;
        if (read) break;
    }
    socket.close(ignored);
}

// TLS's close_notify, sent without waiting for the client's own, then the end of the connection.
asio::awaitable<void> close_notify_and_drain(beast::ssl_stream<beast::tcp_stream>& stream) {
    // Taken as received, so that the shutdown only sends.
    SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
    auto [closed] = co_await stream.async_shutdown(kTuple);
    (void)closed;
    co_await half_close_and_drain(beast::get_lowest_layer(stream).socket());
}

// A head line of about 1 KiB, as the endless heads repeat it.
const std::string kFillerValue(1000, 'f');

// ALPN on a server that speaks HTTP/2 only: "h2" or a refused handshake.
int select_h2(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
              unsigned int in_length, void*) {
    static const unsigned char kOffer[] = {2, 'h', '2'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_length, kOffer, sizeof(kOffer), in, in_length) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// --- HTTP/2, on nghttp2's server session ---

// HPACK's integer with an n-bit prefix (RFC 7541 section 5.1), after the prefix's own bits.
void put_hpack_integer(std::string& out, std::uint8_t first, int prefix_bits, std::size_t value) {
    const std::size_t limit = (std::size_t{1} << prefix_bits) - 1;
    if (value < limit) {
        out.push_back(static_cast<char>(first | value));
        return;
    }
    out.push_back(static_cast<char>(first | limit));
    value -= limit;
    while (value >= 128) {
        out.push_back(static_cast<char>((value % 128) | 128));
        value /= 128;
    }
    out.push_back(static_cast<char>(value));
}

void put_h2_frame_head(std::string& out, std::size_t length, std::uint8_t type, std::uint8_t flags,
                       std::int32_t stream) {
    out.push_back(static_cast<char>(length >> 16));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(flags));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(stream >> shift));
}

// 16 filler header lines (literal, never indexed, so the client's table is left as it was), as
// one HEADERS frame's or CONTINUATION frame's payload; the first frame begins with ":status 200".
std::string filler_block(bool first) {
    std::string block;
    if (first) block.push_back(static_cast<char>(0x88));  // static table entry 8: ":status: 200"
    for (int i = 0; i < 16; ++i) {
        block.push_back(0x10);  // literal, never indexed, new name
        put_hpack_integer(block, 0, 7, 8);
        block.append("x-filler");
        put_hpack_integer(block, 0, 7, kFillerValue.size());
        block.append(kFillerValue);
    }
    return block;
}

// One answer being written: its body and how much of it has gone.
struct H2Outgoing {
    std::string body;
    std::size_t sent = 0;
    std::size_t piece = 0;  // the most bytes a DATA frame carries
};

// One HTTP/2 connection: nghttp2's session, the requests being read, the answers being written.
struct H2Connection {
    nghttp2_session* session = nullptr;
    std::size_t connection = 0;
    std::size_t next_place = 0;
    std::map<std::int32_t, RecordedRequest> reading;
    std::vector<std::pair<std::int32_t, RecordedRequest>> complete;  // in the order they ended
    std::map<std::int32_t, std::unique_ptr<H2Outgoing>> writing;

    H2Connection() = default;
    H2Connection(const H2Connection&) = delete;
    H2Connection& operator=(const H2Connection&) = delete;
    ~H2Connection() {
        if (session != nullptr) nghttp2_session_del(session);
    }

    static H2Connection& of(void* user) { return *static_cast<H2Connection*>(user); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            return 0;
        }
        H2Connection& self = of(user);
        RecordedRequest& request = self.reading[frame->hd.stream_id];
        request.connection = self.connection;
        request.on_connection = self.next_place++;
        request.http2 = true;
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_length, const std::uint8_t* value,
                         std::size_t value_length, std::uint8_t, void* user) {
        auto found = of(user).reading.find(frame->hd.stream_id);
        if (found == of(user).reading.end()) return 0;
        const std::string key(reinterpret_cast<const char*>(name), name_length);
        std::string text(reinterpret_cast<const char*>(value), value_length);
        if (key == ":method") {
            found->second.method = std::move(text);
        } else if (key == ":path") {
            found->second.target = std::move(text);
        } else if (key == ":authority") {
            // What HTTP/1.1 sends as Host (RFC 9113 section 8.3.1), recorded as such.
            found->second.headers.emplace_back("host", std::move(text));
        } else if (!key.starts_with(':')) {
            found->second.headers.emplace_back(key, std::move(text));
        }
        return 0;
    }

    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream,
                       const std::uint8_t* data, std::size_t length, void* user) {
        auto found = of(user).reading.find(stream);
        if (found != of(user).reading.end()) {
            found->second.body.append(reinterpret_cast<const char*>(data), length);
        }
        return 0;
    }

    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
            return 0;
        }
        H2Connection& self = of(user);
        auto found = self.reading.find(frame->hd.stream_id);
        if (found == self.reading.end()) return 0;
        self.complete.emplace_back(found->first, std::move(found->second));
        self.reading.erase(found);
        return 0;
    }

    static int on_close(nghttp2_session*, std::int32_t stream, std::uint32_t, void* user) {
        of(user).reading.erase(stream);
        of(user).writing.erase(stream);
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                             std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                             void*) {
        auto& out = *static_cast<H2Outgoing*>(source->ptr);
        const std::size_t count = std::min({length, out.piece, out.body.size() - out.sent});
        std::memcpy(buffer, out.body.data() + out.sent, count);
        out.sent += count;
        if (out.sent == out.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(count);
    }

    // Sets the session up and queues the server's SETTINGS: windows large enough that a big
    // request body is not held back by them.
    bool start() {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_close);
        // A head as large as a test asks for goes out (nghttp2 would refuse one past 64 KiB).
        nghttp2_option* option = nullptr;
        if (nghttp2_option_new(&option) != 0) {
            nghttp2_session_callbacks_del(callbacks);
            return false;
        }
        nghttp2_option_set_max_send_header_block_length(option, 16 * 1024 * 1024);
        const int made = nghttp2_session_server_new2(&session, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        if (made != 0) return false;
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16 * 1024 * 1024},
        };
        return nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2) == 0 &&
               nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0,
                                                     64 * 1024 * 1024) == 0;
    }

    // Queues an answer to a stream. Names go out in small letters, as HTTP/2 has them, and the
    // headers that belong to an HTTP/1.1 connection are left out.
    void answer(std::int32_t stream, const TestReply& reply) {
        std::vector<std::pair<std::string, std::string>> fields;
        fields.emplace_back(":status", std::to_string(reply.status));
        for (const auto& [name, value] : reply.headers) {
            std::string lower = name;
            for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
            if (lower == "connection" || lower == "transfer-encoding" || lower == "keep-alive") {
                continue;
            }
            fields.emplace_back(std::move(lower), value);
        }
        if (reply.framing == TestReply::Framing::Length) {
            fields.emplace_back("content-length",
                                std::to_string(reply.announced_length.value_or(reply.body.size())));
        }
        std::vector<nghttp2_nv> list;
        for (auto& [name, value] : fields) {
            list.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                            reinterpret_cast<std::uint8_t*>(value.data()), name.size(),
                            value.size(), NGHTTP2_NV_FLAG_NONE});
        }
        if (reply.body.empty()) {
            nghttp2_submit_response(session, stream, list.data(), list.size(), nullptr);
            return;
        }
        auto out = std::make_unique<H2Outgoing>(
            H2Outgoing{.body = reply.body,
                       .piece = reply.framing == TestReply::Framing::Chunked ? reply.chunk_bytes
                                                                             : reply.body.size()});
        nghttp2_data_provider provider{};
        provider.source.ptr = out.get();
        provider.read_callback = &read_body;
        writing[stream] = std::move(out);
        nghttp2_submit_response(session, stream, list.data(), list.size(), &provider);
    }
};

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
    asio::awaitable<void> serve_h2(beast::ssl_stream<beast::tcp_stream>& stream,
                                   std::size_t connection);
    // Hands a request read to the handler, records it, and says what to do with it.
    TestReply take(RecordedRequest recorded);
};

TestReply HttpsTestServer::State::take(RecordedRequest recorded) {
    TestHandler handler = current_handler();
    TestReply reply = handler ? handler(recorded) : TestReply{};
    if (options.record) {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(recorded));
    }
    return reply;
}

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
    if (options.protocol == Protocol::Http2) {
        co_await serve_h2(stream, connection);
        co_return;
    }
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
        TestReply reply = take(std::move(recorded));

        switch (reply.action) {
            case TestReply::Action::Reset:
            case TestReply::Action::ResetStream:
                reset(beast::get_lowest_layer(stream).socket());
                co_return;
            case TestReply::Action::Stall:
                co_await wait_until_stopped();
                co_return;
            case TestReply::Action::CloseSilently:
            case TestReply::Action::GoAwayAfter:
            case TestReply::Action::GoAwayBefore:
            case TestReply::Action::RefuseStream:
                co_await close_cleanly(stream);
                co_return;
            case TestReply::Action::CorruptRecord: {
                co_await write_corrupt_record(beast::get_lowest_layer(stream).socket());
                boost::system::error_code ignored;
                beast::get_lowest_layer(stream).socket().close(ignored);
                co_return;
            }
            case TestReply::Action::EndlessHead: {
                const std::string line = "X-Filler: " + kFillerValue + "\r\n";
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
            co_await close_cleanly(stream);
            co_return;
        }
    }
}

// One HTTP/2 connection, in turns: act on the requests that have ended, write what the session has
// to send, read what the client sends. A request's misbehaviour that ends the connection ends it
// for every stream on it.
asio::awaitable<void> HttpsTestServer::State::serve_h2(beast::ssl_stream<beast::tcp_stream>& stream,
                                                       std::size_t connection) {
    H2Connection h2;
    h2.connection = connection;
    if (!h2.start()) co_return;
    const auto flush = [&]() -> asio::awaitable<bool> {
        std::string out;
        for (;;) {
            const std::uint8_t* data = nullptr;
            const ssize_t length = nghttp2_session_mem_send(h2.session, &data);
            if (length < 0) co_return false;
            if (length > 0) out.append(reinterpret_cast<const char*>(data), length);
            if (length == 0 || out.size() >= 1024 * 1024) {
                if (!out.empty()) {
                    auto [written, size] =
                        co_await asio::async_write(stream, asio::buffer(out), kTuple);
                    (void)size;
                    if (written) co_return false;
                    out.clear();
                }
                if (length == 0) co_return true;
            }
        }
    };
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        for (auto& [id, recorded] : std::exchange(h2.complete, {})) {
            const TestReply reply = take(std::move(recorded));
            switch (reply.action) {
                case TestReply::Action::Answer:
                    h2.answer(id, reply);
                    break;
                case TestReply::Action::Stall:
                    break;
                case TestReply::Action::RefuseStream:
                case TestReply::Action::ResetStream:
                    nghttp2_submit_rst_stream(h2.session, NGHTTP2_FLAG_NONE, id,
                                              reply.action == TestReply::Action::RefuseStream
                                                  ? NGHTTP2_REFUSED_STREAM
                                                  : NGHTTP2_INTERNAL_ERROR);
                    break;
                case TestReply::Action::Reset:
                    reset(beast::get_lowest_layer(stream).socket());
                    co_return;
                case TestReply::Action::CloseSilently:
                    (void)co_await flush();
                    co_await close_notify_and_drain(stream);
                    co_return;
                case TestReply::Action::GoAwayAfter:
                case TestReply::Action::GoAwayBefore: {
                    const std::int32_t last =
                        reply.action == TestReply::Action::GoAwayAfter ? id : std::max(0, id - 2);
                    nghttp2_submit_goaway(h2.session, NGHTTP2_FLAG_NONE, last, NGHTTP2_NO_ERROR,
                                          nullptr, 0);
                    (void)co_await flush();
                    co_await close_notify_and_drain(stream);
                    co_return;
                }
                case TestReply::Action::CorruptRecord:
                    (void)co_await flush();
                    co_await write_corrupt_record(beast::get_lowest_layer(stream).socket());
                    co_await half_close_and_drain(beast::get_lowest_layer(stream).socket());
                    co_return;
                case TestReply::Action::EndlessHead: {
                    // Written past the session (which would refuse a head this large): a HEADERS
                    // frame without END_HEADERS, then CONTINUATION frames for ever.
                    if (!co_await flush()) co_return;
                    bool first = true;
                    for (;;) {
                        const std::string block = filler_block(first);
                        std::string frame;
                        put_h2_frame_head(frame, block.size(), first ? 0x1 : 0x9, 0, id);
                        frame.append(block);
                        first = false;
                        auto [written, size] =
                            co_await asio::async_write(stream, asio::buffer(frame), kTuple);
                        (void)size;
                        if (written) co_return;
                    }
                }
            }
        }
        if (!co_await flush()) co_return;
        if (nghttp2_session_want_read(h2.session) == 0 &&
            nghttp2_session_want_write(h2.session) == 0) {
            co_await close_notify_and_drain(stream);
            co_return;
        }
        auto [read, count] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
        if (read) co_return;
        if (nghttp2_session_mem_recv(h2.session, reinterpret_cast<std::uint8_t*>(buffer.data()),
                                     count) < 0) {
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
    if (state.options.protocol == Protocol::Http2) {
        SSL_CTX_set_alpn_select_cb(state.tls.native_handle(), &select_h2, nullptr);
    }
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
