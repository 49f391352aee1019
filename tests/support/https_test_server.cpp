// The one Beast + TLS translation unit of the tests: it compiles slowly, so everything that needs a
// local HTTPS server shares this one.
#include "support/https_test_server.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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
// No record kept (`Options::record` off).
constexpr std::size_t kNoRecord = std::numeric_limits<std::size_t>::max();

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

// Reads and drops whatever the client sends until its end or the connection's failure.
template <typename Stream>
asio::awaitable<void> read_to_end(Stream& stream) {
    std::array<char, 16 * 1024> sink{};
    for (;;) {
        auto [read, count] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
        (void)count;
        if (read) break;
    }
}

// The end of a connection whose client may still be sending (on HTTP/2 it acknowledges settings
// and windows at any time): the server stops sending and reads until the client closes, so that
// the close never turns into a reset because of bytes left unread.
asio::awaitable<void> half_close_and_drain(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_await read_to_end(socket);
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

// Whether a server that answered early goes on reading the body.
bool reads_on(EarlyAnswer::Then then) {
    return then == EarlyAnswer::Then::KeepReading || then == EarlyAnswer::Then::EndAfterBody ||
           then == EarlyAnswer::Then::ReadSlowly || then == EarlyAnswer::Then::PauseReading;
}

// TLS's close_notify, then the close at once, whatever the client may still be sending.
asio::awaitable<void> close_now(beast::ssl_stream<beast::tcp_stream>& stream) {
    SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    auto [closed] = co_await stream.async_shutdown(kTuple);
    (void)closed;
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream).socket().close(ignored);
}

// How much of a slowly read body is let in at a time, and the pause between.
constexpr std::size_t kSlowPiece = 16 * 1024;
constexpr auto kSlowPause = std::chrono::milliseconds(10);

// A head line of about 1 KiB, as the endless heads repeat it.
const std::string kFillerValue(1000, 'f');

// Where a connection's SSL object keeps the protocol the connection speaks (Asio keeps its own
// data in the application data).
int protocol_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// ALPN, on a server some of whose connections speak HTTP/2: on one of those, "h2" or a refused
// handshake; on another, no protocol chosen (HTTP/1.1).
int select_h2(SSL* ssl, const unsigned char** out, unsigned char* out_length,
              const unsigned char* in, unsigned int in_length, void*) {
    const auto* speaks =
        static_cast<const HttpsTestServer::Protocol*>(SSL_get_ex_data(ssl, protocol_index()));
    if (speaks != nullptr && *speaks == HttpsTestServer::Protocol::Http1) {
        return SSL_TLSEXT_ERR_NOACK;
    }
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

// Reads the client's HTTP/2 frames past the session until the acknowledgement of the server's own
// PING with `payload` comes; false when the connection ends first.
asio::awaitable<bool> await_ping_ack(beast::ssl_stream<beast::tcp_stream>& stream,
                                     const std::string& payload) {
    std::string pending;
    std::array<char, 16 * 1024> chunk{};
    for (;;) {
        while (pending.size() >= 9) {
            const std::size_t length = (std::size_t(std::uint8_t(pending[0])) << 16) |
                                       (std::size_t(std::uint8_t(pending[1])) << 8) |
                                       std::uint8_t(pending[2]);
            if (pending.size() < 9 + length) break;
            const bool ping_ack = pending[3] == 0x6 && (pending[4] & 0x1) != 0;
            if (ping_ack && pending.compare(9, length, payload) == 0) co_return true;
            pending.erase(0, 9 + length);
        }
        auto [read, count] = co_await stream.async_read_some(asio::buffer(chunk), kTuple);
        if (read) co_return false;
        pending.append(chunk.data(), count);
    }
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
    bool held = false;      // END_STREAM waits until it is let go
};

// The window a request's stream gets once the server has let its body come (at its first DATA
// frame, unless it is answered early): large enough that a big body is not held back by it.
constexpr std::int32_t kOpenStreamWindow = 16 * 1024 * 1024;

// One request being read.
struct H2Incoming {
    RecordedRequest request;
    bool body_began = false;
    bool window_open = false;
    std::size_t unconsumed = 0;  // body bytes the stream's window has not been given back yet
    std::optional<EarlyAnswer::Then> early;  // answered early, and what the server does then
    std::size_t record = kNoRecord;          // where an early answer's request is recorded
    bool slow = false;                       // its window is given back a little at a time
    // Then::PauseReading: the body bytes given back before the pause, how many of them have
    // been, the pause, and whether it has been taken.
    std::optional<std::size_t> give_before_pause;
    std::size_t given = 0;
    std::chrono::milliseconds pause{0};
    bool paused = false;
};

// One HTTP/2 connection: nghttp2's session, the requests being read, the answers being written.
// The session gives back no window by itself: a stream's window stays at the client's 64 KiB
// until its first DATA frame has come and it is not answered early.
struct H2Connection {
    nghttp2_session* session = nullptr;
    std::size_t connection = 0;
    std::size_t next_place = 0;
    std::map<std::int32_t, H2Incoming> reading;
    std::vector<std::pair<std::int32_t, RecordedRequest>> complete;  // in the order they ended
    std::vector<std::int32_t> body_began;        // streams whose first DATA frame has come
    std::vector<std::int32_t> heads;             // streams whose head has come, a body to follow
    std::atomic<std::size_t>* resets = nullptr;  // the server's count of RST_STREAM received
    // Early-answered bodies read on, now ended or given up: (record, the body read).
    std::vector<std::pair<std::size_t, std::string>> settled;
    std::map<std::int32_t, std::unique_ptr<H2Outgoing>> writing;
    // Hands a settled body to the server's record at once: for those left when the connection
    // ends.
    std::function<void(std::size_t, std::string)> settle_now;
    // Streams of stalled requests (Stall, StallInBody) the client has not let go of, and what is
    // told when it lets go of one: it resets or closes the stream, or closes the connection
    // (`client_gone`).
    std::set<std::int32_t> stalled;
    std::function<void()> let_go;
    bool client_gone = false;

    H2Connection() = default;
    H2Connection(const H2Connection&) = delete;
    H2Connection& operator=(const H2Connection&) = delete;
    ~H2Connection() {
        if (client_gone && let_go) {
            for (std::size_t i = 0; i < stalled.size(); ++i) let_go();
        }
        // The connection's end gives up every early-answered body still open on it.
        for (auto& [id, incoming] : reading) {
            if (incoming.early) settle(incoming);
        }
        if (settle_now) {
            for (auto& [record, body] : std::exchange(settled, {})) {
                settle_now(record, std::move(body));
            }
        }
        if (session != nullptr) nghttp2_session_del(session);
    }

    static H2Connection& of(void* user) { return *static_cast<H2Connection*>(user); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            return 0;
        }
        H2Connection& self = of(user);
        RecordedRequest& request = self.reading[frame->hd.stream_id].request;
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
        RecordedRequest& request = found->second.request;
        const std::string key(reinterpret_cast<const char*>(name), name_length);
        std::string text(reinterpret_cast<const char*>(value), value_length);
        if (key == ":method") {
            request.method = std::move(text);
        } else if (key == ":path") {
            request.target = std::move(text);
        } else if (key == ":authority") {
            // What HTTP/1.1 sends as Host (RFC 9113 section 8.3.1), recorded as such.
            request.headers.emplace_back("host", std::move(text));
        } else if (!key.starts_with(':')) {
            request.headers.emplace_back(key, std::move(text));
        }
        return 0;
    }

    static int on_data(nghttp2_session* session, std::uint8_t, std::int32_t stream,
                       const std::uint8_t* data, std::size_t length, void* user) {
        H2Connection& self = of(user);
        // The connection's window is always given back: a stream held back holds only itself.
        nghttp2_session_consume_connection(session, length);
        auto found = self.reading.find(stream);
        if (found == self.reading.end()) return 0;
        H2Incoming& incoming = found->second;
        if (incoming.early && !reads_on(*incoming.early)) return 0;
        if (!std::exchange(incoming.body_began, true)) self.body_began.push_back(stream);
        incoming.request.body.append(reinterpret_cast<const char*>(data), length);
        if (incoming.window_open) {
            nghttp2_session_consume_stream(session, stream, length);
        } else {
            incoming.unconsumed += length;
            self.give_until_pause(stream, incoming);
        }
        return 0;
    }

    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        H2Connection& self = of(user);
        if (frame->hd.type == NGHTTP2_RST_STREAM && self.resets != nullptr) ++*self.resets;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
            self.heads.push_back(frame->hd.stream_id);
        }
        if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
            return 0;
        }
        auto found = self.reading.find(frame->hd.stream_id);
        if (found == self.reading.end()) return 0;
        if (found->second.early) {
            self.settle(found->second);
            // The body has ended: an answer held back for it may end now.
            if (auto out = self.writing.find(frame->hd.stream_id);
                out != self.writing.end() && out->second->held) {
                out->second->held = false;
                nghttp2_session_resume_data(self.session, frame->hd.stream_id);
            }
        } else {
            self.complete.emplace_back(found->first, std::move(found->second.request));
        }
        self.reading.erase(found);
        return 0;
    }

    static int on_close(nghttp2_session*, std::int32_t stream, std::uint32_t, void* user) {
        H2Connection& self = of(user);
        if (auto found = self.reading.find(stream); found != self.reading.end()) {
            if (found->second.early) self.settle(found->second);
            self.reading.erase(found);
        }
        self.writing.erase(stream);
        if (self.stalled.erase(stream) > 0 && self.let_go) self.let_go();
        return 0;
    }

    // An early-answered body the server read on has ended, or the client gave up on it (or on
    // the stream the server stopped reading).
    void settle(H2Incoming& incoming) {
        if (incoming.early && incoming.record != kNoRecord &&
            (reads_on(*incoming.early) || *incoming.early == EarlyAnswer::Then::StopReading)) {
            settled.emplace_back(incoming.record, std::move(incoming.request.body));
            incoming.record = kNoRecord;
        }
    }

    // Gives back a slowly read stream's next piece of window; whether one had any to give.
    bool give_slowly() {
        bool gave = false;
        for (auto& [id, incoming] : reading) {
            if (!incoming.slow || incoming.unconsumed == 0) continue;
            const std::size_t piece = std::min(kSlowPiece, incoming.unconsumed);
            incoming.unconsumed -= piece;
            nghttp2_session_consume_stream(session, id, piece);
            gave = true;
        }
        return gave;
    }

    // A stream read until its pause: what came is given back, up to the bytes before the pause.
    void give_until_pause(std::int32_t stream, H2Incoming& incoming) {
        if (!incoming.give_before_pause || incoming.paused) return;
        const std::size_t give =
            std::min(incoming.unconsumed, *incoming.give_before_pause - incoming.given);
        if (give == 0) return;
        incoming.unconsumed -= give;
        incoming.given += give;
        nghttp2_session_consume_stream(session, stream, give);
    }

    // A stream whose pause is due (its bytes before the pause have come): marked as paused, and
    // how long the pause is.
    std::optional<std::pair<std::int32_t, std::chrono::milliseconds>> pause_due() {
        for (auto& [id, incoming] : reading) {
            if (incoming.give_before_pause && !incoming.paused &&
                incoming.request.body.size() >= *incoming.give_before_pause) {
                incoming.paused = true;
                return std::pair(id, incoming.pause);
            }
        }
        return std::nullopt;
    }

    // Lets the stream's body come: its window opened, and what came already given back.
    void open_window(std::int32_t stream) {
        auto found = reading.find(stream);
        if (found == reading.end() || found->second.window_open) return;
        found->second.window_open = true;
        nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, stream,
                                              kOpenStreamWindow);
        nghttp2_session_consume_stream(session, stream, std::exchange(found->second.unconsumed, 0));
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                             std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                             void*) {
        auto& out = *static_cast<H2Outgoing*>(source->ptr);
        const std::size_t count = std::min({length, out.piece, out.body.size() - out.sent});
        if (count == 0 && out.held) return NGHTTP2_ERR_DEFERRED;
        std::memcpy(buffer, out.body.data() + out.sent, count);
        out.sent += count;
        if (out.sent == out.body.size() && !out.held) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(count);
    }

    // Sets the session up and queues the server's SETTINGS: a connection window large enough
    // that a big request body is not held back by it, and streams at HTTP/2's first 64 KiB, or
    // at none (`hold_bodies`: no body comes before the server has looked at its head, once the
    // client has these settings).
    bool start(bool hold_bodies) {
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
        nghttp2_option_set_no_auto_window_update(option, 1);
        const int made = nghttp2_session_server_new2(&session, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        if (made != 0) return false;
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
             hold_bodies ? 0u : std::uint32_t{NGHTTP2_INITIAL_WINDOW_SIZE}},
        };
        return nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2) == 0 &&
               nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0,
                                                     64 * 1024 * 1024) == 0;
    }

    // Queues an answer to a stream. Names go out in small letters, as HTTP/2 has them, and the
    // headers that belong to an HTTP/1.1 connection are left out. `hold_end`: END_STREAM waits
    // until the request's body has ended.
    void answer(std::int32_t stream, const TestReply& reply, bool hold_end = false) {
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
        if (reply.body.empty() && !hold_end) {
            nghttp2_submit_response(session, stream, list.data(), list.size(), nullptr);
            return;
        }
        auto out = std::make_unique<H2Outgoing>(
            H2Outgoing{.body = reply.body,
                       .piece = reply.framing == TestReply::Framing::Chunked
                                    ? reply.chunk_bytes
                                    : std::max<std::size_t>(1, reply.body.size()),
                       .held = hold_end});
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

// A connection being served, as `end_connections` reaches it.
struct LiveConnection {
    tcp::socket* socket = nullptr;
    bool ending = false;
    bool goaway = true;  // HTTP/2: a GOAWAY before the close
    // What a connection that reads no more waits on; `end_connections` ends the wait.
    std::shared_ptr<asio::steady_timer> parked;
};

// The connections being served. Shared with each connection's coroutine, which may be destroyed
// last, with the server's io_context.
struct LiveConnections {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::size_t, std::shared_ptr<LiveConnection>> connections;
};

struct HttpsTestServer::State : std::enable_shared_from_this<State> {
    // First, so that it goes last: destroying it destroys the connections' coroutines.
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    Options options;
    std::vector<std::thread> threads;

    mutable std::mutex mutex;
    mutable std::condition_variable settled_changed;
    TestHandler handler;
    EarlyHandler early_handler;
    std::vector<RecordedRequest> requests;
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> resets{0};
    std::size_t let_go = 0;  // under `mutex`
    mutable std::condition_variable let_go_changed;
    std::shared_ptr<LiveConnections> live = std::make_shared<LiveConnections>();

    TestHandler current_handler() const {
        std::lock_guard lock(mutex);
        return handler;
    }
    bool answers_early() const {
        std::lock_guard lock(mutex);
        return static_cast<bool>(early_handler);
    }

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(tcp::socket socket, std::size_t connection);
    asio::awaitable<bool> answer(beast::ssl_stream<beast::tcp_stream>& stream,
                                 const TestReply& reply, bool keep_alive);
    asio::awaitable<void> serve_h2(beast::ssl_stream<beast::tcp_stream>& stream,
                                   std::size_t connection, LiveConnection& live);
    // Hands a request read to the handler, records it, and says what to do with it.
    TestReply take(RecordedRequest recorded);
    // Asks the early handler about a request whose body has begun to come; an early answer's
    // request is recorded, and `record` says where (for `settle`).
    std::optional<EarlyAnswer> take_early(const RecordedRequest& so_far, std::size_t& record);
    // An early-answered body read on has ended or been given up: all that was read of it.
    void settle(std::size_t record, std::string body);
    // A client let go of a stalled request.
    void note_let_go();
    // HTTP/1.1: a stalled request's connection, held until the client closes it (what it sends
    // meanwhile is read and dropped) or the server ends it.
    asio::awaitable<void> hold_stalled(beast::ssl_stream<beast::tcp_stream>& stream,
                                       const LiveConnection& here);
};

void HttpsTestServer::State::note_let_go() {
    {
        std::lock_guard lock(mutex);
        ++let_go;
    }
    let_go_changed.notify_all();
}

asio::awaitable<void> HttpsTestServer::State::hold_stalled(
    beast::ssl_stream<beast::tcp_stream>& stream, const LiveConnection& here) {
    co_await read_to_end(stream);
    if (!here.ending) note_let_go();
}

std::optional<EarlyAnswer> HttpsTestServer::State::take_early(const RecordedRequest& so_far,
                                                              std::size_t& record) {
    EarlyHandler early;
    {
        std::lock_guard lock(mutex);
        early = early_handler;
    }
    record = kNoRecord;
    std::optional<EarlyAnswer> answer = early ? early(so_far) : std::nullopt;
    if (!answer || !options.record) return answer;
    RecordedRequest recorded = so_far;
    recorded.answered_early_at = so_far.body.size();
    recorded.settled = !reads_on(answer->then) &&
                       !(answer->then == EarlyAnswer::Then::StopReading && so_far.http2);
    std::lock_guard lock(mutex);
    record = requests.size();
    requests.push_back(std::move(recorded));
    return answer;
}

void HttpsTestServer::State::settle(std::size_t record, std::string body) {
    if (record == kNoRecord) return;
    {
        std::lock_guard lock(mutex);
        requests.at(record).body = std::move(body);
        requests.at(record).settled = true;
    }
    settled_changed.notify_all();
}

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
    // Listed while it is served, so that `end_connections` can reach it and wait for its end.
    auto here = std::make_shared<LiveConnection>();
    here->parked = std::make_shared<asio::steady_timer>(
        co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    {
        std::lock_guard lock(live->mutex);
        live->connections.emplace(connection, here);
    }
    struct Unlist {
        std::shared_ptr<LiveConnections> live;
        std::size_t connection;
        ~Unlist() {
            {
                std::lock_guard lock(live->mutex);
                live->connections.erase(connection);
            }
            live->changed.notify_all();
        }
    } unlist{live, connection};
    here->socket = &socket;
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
    {
        std::lock_guard lock(live->mutex);
        here->socket = &beast::get_lowest_layer(stream).socket();
    }
    // Read by the ALPN callback during the handshake.
    const Protocol speaks =
        connection > 0 && options.later_connections ? *options.later_connections : options.protocol;
    SSL_set_ex_data(stream.native_handle(), protocol_index(), const_cast<Protocol*>(&speaks));
    auto [handshake] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (handshake) co_return;
    if (speaks == Protocol::Http2) {
        co_await serve_h2(stream, connection, *here);
        co_return;
    }
    beast::flat_buffer buffer;
    for (std::size_t on_connection = 0;; ++on_connection) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kRequestBodyLimit);
        auto [read_head, head_bytes] =
            co_await http::async_read_header(stream, buffer, parser, kTuple);
        (void)head_bytes;
        if (read_head) co_return;
        RecordedRequest recorded;
        recorded.method = std::string(parser.get().method_string());
        recorded.target = std::string(parser.get().target());
        for (const auto& field : parser.get()) {
            recorded.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        }
        recorded.connection = connection;
        recorded.on_connection = on_connection;

        if (!parser.is_done() && answers_early()) {
            while (options.early_at == EarlyAt::FirstBodyPiece && !parser.is_done() &&
                   parser.get().body().empty()) {
                auto [read_some, count] =
                    co_await http::async_read_some(stream, buffer, parser, kTuple);
                (void)count;
                if (read_some) co_return;
            }
            std::size_t record = kNoRecord;
            recorded.body = parser.get().body();
            const std::optional<EarlyAnswer> early =
                parser.is_done() ? std::nullopt : take_early(recorded, record);
            if (early) {
                // A server that reads no more of a body cannot frame a next request.
                const bool keep_alive = reads_on(early->then) && parser.get().keep_alive();
                const bool keep_going = co_await answer(stream, early->reply, keep_alive);
                switch (early->then) {
                    case EarlyAnswer::Then::Reset:
                    case EarlyAnswer::Then::Close:
                        co_await close_notify_and_drain(stream);
                        co_return;
                    case EarlyAnswer::Then::StopReading: {
                        auto [parked] = co_await here->parked->async_wait(kTuple);
                        (void)parked;
                        co_return;
                    }
                    case EarlyAnswer::Then::KeepReading:
                    case EarlyAnswer::Then::EndAfterBody:
                    case EarlyAnswer::Then::ReadSlowly:
                    case EarlyAnswer::Then::PauseReading:
                        break;
                }
                if (early->before_reading_on) early->before_reading_on();
                boost::system::error_code read_rest;
                if (early->then == EarlyAnswer::Then::PauseReading) {
                    while (!read_rest && !parser.is_done() &&
                           parser.get().body().size() < early->pause_after) {
                        auto [read_piece, piece] =
                            co_await http::async_read_some(stream, buffer, parser, kTuple);
                        (void)piece;
                        read_rest = read_piece;
                    }
                    asio::steady_timer pause(co_await asio::this_coro::executor, early->pause);
                    auto [paused] = co_await pause.async_wait(kTuple);
                    (void)paused;
                }
                if (read_rest || parser.is_done()) {
                    // Read already, or the connection ended.
                } else if (early->then == EarlyAnswer::Then::ReadSlowly) {
                    asio::steady_timer pause(co_await asio::this_coro::executor);
                    std::size_t paused_at = parser.get().body().size();
                    while (!read_rest && !parser.is_done()) {
                        auto [read_piece, piece] =
                            co_await http::async_read_some(stream, buffer, parser, kTuple);
                        (void)piece;
                        read_rest = read_piece;
                        if (parser.get().body().size() < paused_at + kSlowPiece) continue;
                        paused_at = parser.get().body().size();
                        pause.expires_after(kSlowPause);
                        auto [paused] = co_await pause.async_wait(kTuple);
                        (void)paused;
                    }
                } else {
                    auto [read_all, rest] =
                        co_await http::async_read(stream, buffer, parser, kTuple);
                    (void)rest;
                    read_rest = read_all;
                }
                settle(record, parser.get().body());
                if (read_rest) co_return;
                if (!keep_going) {
                    co_await close_cleanly(stream);
                    co_return;
                }
                continue;
            }
        }
        auto [read, bytes] = co_await http::async_read(stream, buffer, parser, kTuple);
        (void)bytes;
        if (read) co_return;
        http::request<http::string_body> request = parser.release();
        recorded.body = std::move(request.body());
        TestReply reply = take(std::move(recorded));

        switch (reply.action) {
            case TestReply::Action::Reset:
            case TestReply::Action::ResetStream:
                reset(beast::get_lowest_layer(stream).socket());
                co_return;
            case TestReply::Action::Stall:
                co_await hold_stalled(stream, *here);
                co_return;
            case TestReply::Action::StallInBody:
                (void)co_await answer(stream, reply, false);
                co_await hold_stalled(stream, *here);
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
            case TestReply::Action::ResetInHead: {
                const std::string part = "HTTP/1.1 200 OK\r\nX-Filler: " + kFillerValue + "\r\n";
                auto [written, size] =
                    co_await asio::async_write(stream, asio::buffer(part), kTuple);
                (void)written;
                (void)size;
                reset(beast::get_lowest_layer(stream).socket());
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
                                                       std::size_t connection,
                                                       LiveConnection& live) {
    H2Connection h2;
    h2.connection = connection;
    h2.resets = &resets;
    // A connection ended with the server is destroyed with its io_context, the State's last
    // member to go: by then there is no record to settle.
    h2.settle_now = [state = weak_from_this()](std::size_t record, std::string body) {
        if (auto alive = state.lock()) alive->settle(record, std::move(body));
    };
    h2.let_go = [state = weak_from_this()] {
        if (auto alive = state.lock()) alive->note_let_go();
    };
    if (!h2.start(options.early_at == EarlyAt::Head)) co_return;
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
                    if (written) {
                        h2.client_gone = !live.ending;
                        co_return false;
                    }
                    out.clear();
                }
                if (length == 0) co_return true;
            }
        }
    };
    // The frames the session has to send, appended to `out` and not written.
    const auto take_output = [&](std::string& out) {
        for (;;) {
            const std::uint8_t* data = nullptr;
            const ssize_t length = nghttp2_session_mem_send(h2.session, &data);
            if (length <= 0) return length == 0;
            out.append(reinterpret_cast<const char*>(data), length);
        }
    };
    const auto write = [&](const std::string& out) -> asio::awaitable<bool> {
        auto [written, size] = co_await asio::async_write(stream, asio::buffer(out), kTuple);
        (void)size;
        co_return !written;
    };
    // Answers a request early and does what the answer says follows it; false when the
    // connection has ended. `one_write`: the answer and what follows it at once (a RST_STREAM or
    // a GOAWAY goes out after the answer's DATA, never before it).
    const auto answer_early = [&](std::int32_t id, H2Incoming& incoming, const EarlyAnswer& early,
                                  bool one_write) -> asio::awaitable<bool> {
        incoming.early = early.then;
        h2.answer(id, early.reply, early.then == EarlyAnswer::Then::EndAfterBody);
        std::string out;
        if (early.then == EarlyAnswer::Then::Reset || early.then == EarlyAnswer::Then::Close) {
            // Once the answer is out: a reset or GOAWAY queued with it would overtake its DATA.
            if (!take_output(out) || (!one_write && !co_await write(std::exchange(out, {})))) {
                co_return false;
            }
        }
        switch (early.then) {
            case EarlyAnswer::Then::Reset:
                nghttp2_submit_rst_stream(h2.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
                if (!take_output(out) || !co_await write(out)) co_return false;
                break;
            case EarlyAnswer::Then::Close:
                nghttp2_submit_goaway(h2.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR, nullptr,
                                      0);
                if (take_output(out)) (void)co_await write(out);
                co_await close_notify_and_drain(stream);
                co_return false;
            case EarlyAnswer::Then::KeepReading:
            case EarlyAnswer::Then::ReadSlowly:
            case EarlyAnswer::Then::PauseReading:
                if (early.before_reading_on) {
                    if (!co_await flush()) co_return false;
                    early.before_reading_on();
                }
                if (early.then == EarlyAnswer::Then::ReadSlowly) {
                    incoming.slow = true;
                } else if (early.then == EarlyAnswer::Then::PauseReading) {
                    incoming.give_before_pause = early.pause_after;
                    incoming.pause = early.pause;
                    h2.give_until_pause(id, incoming);
                } else {
                    h2.open_window(id);
                }
                break;
            case EarlyAnswer::Then::EndAfterBody:
                h2.open_window(id);
                break;
            case EarlyAnswer::Then::StopReading:
                break;
        }
        co_return true;
    };
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        for (auto& [record, body] : std::exchange(h2.settled, {})) settle(record, std::move(body));
        // A request whose head has come, its body to follow, is answered at once when the server
        // answers on heads.
        for (const std::int32_t id : std::exchange(h2.heads, {})) {
            auto found = h2.reading.find(id);
            if (options.early_at != EarlyAt::Head || found == h2.reading.end()) continue;
            H2Incoming& incoming = found->second;
            const std::optional<EarlyAnswer> early = take_early(incoming.request, incoming.record);
            if (!early) {
                h2.open_window(id);
            } else if (!co_await answer_early(id, incoming, *early, true)) {
                co_return;
            }
        }
        // A body that has begun to come is answered early, or let come (its stream's window
        // opened). A body that came whole at once is the handler's, like any other.
        for (const std::int32_t id : std::exchange(h2.body_began, {})) {
            auto found = h2.reading.find(id);
            if (found == h2.reading.end() || found->second.early) continue;
            H2Incoming& incoming = found->second;
            const std::optional<EarlyAnswer> early =
                options.early_at == EarlyAt::FirstBodyPiece
                    ? take_early(incoming.request, incoming.record)
                    : std::nullopt;
            if (!early) {
                h2.open_window(id);
                continue;
            }
            if (!co_await answer_early(id, incoming, *early, false)) co_return;
        }
        for (auto& [id, recorded] : std::exchange(h2.complete, {})) {
            const TestReply reply = take(std::move(recorded));
            switch (reply.action) {
                case TestReply::Action::Answer:
                    h2.answer(id, reply);
                    break;
                case TestReply::Action::Stall:
                    h2.stalled.insert(id);
                    break;
                case TestReply::Action::StallInBody:
                    h2.answer(id, reply, true);
                    h2.stalled.insert(id);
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
                case TestReply::Action::ResetInHead: {
                    // Written past the session: a PING, then a HEADERS frame without END_HEADERS
                    // (":status 200" and 16 lines). Once the PING is acknowledged, the client has
                    // read the head's beginning too.
                    if (!co_await flush()) co_return;
                    const std::string payload = "early-rs";
                    std::string frames;
                    put_h2_frame_head(frames, payload.size(), 0x6, 0, 0);
                    frames.append(payload);
                    const std::string block = filler_block(true);
                    put_h2_frame_head(frames, block.size(), 0x1, 0, id);
                    frames.append(block);
                    auto [written, size] =
                        co_await asio::async_write(stream, asio::buffer(frames), kTuple);
                    (void)size;
                    if (written || !co_await await_ping_ack(stream, payload)) co_return;
                    reset(beast::get_lowest_layer(stream).socket());
                    co_return;
                }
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
        if (h2.give_slowly()) {
            asio::steady_timer pause(co_await asio::this_coro::executor, kSlowPause);
            auto [paused] = co_await pause.async_wait(kTuple);
            (void)paused;
        }
        // A stream whose pause is due: nothing is read for it meanwhile, then its window opens.
        while (const auto due = h2.pause_due()) {
            if (!co_await flush()) co_return;
            asio::steady_timer pause(co_await asio::this_coro::executor, due->second);
            auto [paused] = co_await pause.async_wait(kTuple);
            (void)paused;
            h2.open_window(due->first);
        }
        if (!co_await flush()) co_return;
        if (nghttp2_session_want_read(h2.session) == 0 &&
            nghttp2_session_want_write(h2.session) == 0) {
            co_await close_notify_and_drain(stream);
            co_return;
        }
        auto [read, count] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
        if (read) {
            if (live.ending) {
                if (live.goaway) {
                    nghttp2_submit_goaway(h2.session, NGHTTP2_FLAG_NONE,
                                          nghttp2_session_get_last_proc_stream_id(h2.session),
                                          NGHTTP2_NO_ERROR, nullptr, 0);
                    (void)co_await flush();
                }
                co_await close_now(stream);
            } else {
                h2.client_gone = true;
            }
            co_return;
        }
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
    if (state.options.protocol == Protocol::Http2 ||
        state.options.later_connections == Protocol::Http2) {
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

std::vector<RecordedRequest> HttpsTestServer::settled_requests() const {
    std::unique_lock lock(state_->mutex);
    state_->settled_changed.wait_for(lock, std::chrono::seconds(20), [this] {
        return std::all_of(state_->requests.begin(), state_->requests.end(),
                           [](const RecordedRequest& one) { return one.settled; });
    });
    return state_->requests;
}

bool HttpsTestServer::wait_let_go(std::size_t count) const {
    std::unique_lock lock(state_->mutex);
    return state_->let_go_changed.wait_for(lock, std::chrono::seconds(20),
                                           [&] { return state_->let_go >= count; });
}

void HttpsTestServer::end_connections(Ending ending) {
    std::shared_ptr<LiveConnections> live = state_->live;
    asio::post(state_->io, [live, ending] {
        std::lock_guard lock(live->mutex);
        for (auto& [connection, one] : live->connections) {
            one->ending = true;
            one->goaway = ending == Ending::GoAway;
            one->parked->cancel();
            boost::system::error_code ignored;
            if (one->socket != nullptr) one->socket->cancel(ignored);
        }
    });
    std::unique_lock lock(live->mutex);
    live->changed.wait_for(lock, std::chrono::seconds(20),
                           [&live] { return live->connections.empty(); });
}

void HttpsTestServer::set_early_handler(EarlyHandler handler) {
    std::lock_guard lock(state_->mutex);
    state_->early_handler = std::move(handler);
}

std::size_t HttpsTestServer::connections() const {
    return state_->connections.load();
}

std::size_t HttpsTestServer::resets_received() const {
    return state_->resets.load();
}

}  // namespace tavro::testing
