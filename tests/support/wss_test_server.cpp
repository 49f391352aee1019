// The local WebSocket server: Beast's websocket stream over TLS (a slow translation unit, shared by
// every test and benchmark that needs one).
#include "support/wss_test_server.h"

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
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tavro::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Every awaited operation returns its error inside a tuple instead of throwing, so each step
// checks the error itself and never unwinds the coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// What the test asked a session to put on the wire, done in order on the server's thread.
struct Outgoing {
    // Raw bytes and Vanish's partial frame are written beneath the WebSocket layer, straight into
    // the TLS stream; Drop and Vanish end the connection.
    enum class Kind : std::uint8_t { Text, Binary, Ping, Close, Drop, Vanish, Raw };
    Kind kind;
    std::string payload;
};

// Lingering with a zero timeout makes close send a TCP reset instead of an orderly FIN.
void reset(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::socket::linger(true, 0), ignored);
    socket.close(ignored);
}

// The WebSocket stream, `gate_`, `paused_`, `held_`, `writing_` and `outgoing_` are touched only
// on the server's thread, because the public methods post their work there. What the test reads
// (request, server name, messages, ended) sits under `mutex_`. Each posted handler and coroutine
// holds `shared_from_this`, so the session outlives its pending work.
class SessionImpl final : public WssTestServer::Session,
                          public std::enable_shared_from_this<SessionImpl> {
public:
    // `gate_` never fires on time: it waits until a deadline at the end of time, and `cancel`
    // wakes whichever coroutine is parked on it.
    SessionImpl(tcp::socket socket, asio::ssl::context& tls, bool record, bool drop_early)
        : ws_(std::move(socket), tls),
          gate_(ws_.get_executor()),
          record_(record),
          drop_after_first_(drop_early) {
        // Without automatic fragmentation, each message goes out as a single frame.
        ws_.auto_fragment(false);
        // Beast calls this during reads, on the server's thread, so pongs and the peer's close are
        // recorded in the order they arrive among the data messages.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) {
                keep({WsReceived::Kind::Pong, std::string(payload)});
            } else if (kind == websocket::frame_type::close) {
                // Seen as it arrives: the read itself ends only once TLS is torn down too.
                keep({WsReceived::Kind::Close, std::string(payload)});
            }
        });
    }

    WsStream& ws() { return ws_; }

    void set_request(RecordedRequest request) {
        std::lock_guard lock(mutex_);
        request_ = std::move(request);
    }

    RecordedRequest request() const override {
        std::lock_guard lock(mutex_);
        return request_;
    }

    void set_server_name(std::string name) {
        std::lock_guard lock(mutex_);
        server_name_ = std::move(name);
    }

    std::string server_name() const override {
        std::lock_guard lock(mutex_);
        return server_name_;
    }

    void send_text(std::string text) override { queue({Outgoing::Kind::Text, std::move(text)}); }
    void send_binary(std::string bytes) override {
        queue({Outgoing::Kind::Binary, std::move(bytes)});
    }
    void send_ping(std::string payload) override {
        queue({Outgoing::Kind::Ping, std::move(payload)});
    }
    // Builds one unmasked server frame by hand, as RFC 6455 lays it out. 0x81 and 0x82 are final
    // text and final binary frames. The length takes one byte below 126, the marker 126 plus two
    // bytes up to 65535, and otherwise 127 plus eight bytes. For example, a 300-byte payload gives
    // 0x7E 0x01 0x2C.
    void send_repeated(bool binary, std::string payload, std::size_t count) override {
        std::string frame;
        frame.push_back(static_cast<char>(binary ? 0x82 : 0x81));
        const std::size_t size = payload.size();
        if (size < 126) {
            frame.push_back(static_cast<char>(size));
        } else if (size <= 0xFFFF) {
            frame.push_back(static_cast<char>(126));
            frame.push_back(static_cast<char>(size >> 8));
            frame.push_back(static_cast<char>(size & 0xFF));
        } else {
            frame.push_back(static_cast<char>(127));
            for (int shift = 56; shift >= 0; shift -= 8) {
                frame.push_back(
                    static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xFF));
            }
        }
        frame += payload;
        // Pieces of about 1 MiB, each written whole.
        const std::size_t per_piece = std::max<std::size_t>(1, (1 << 20) / frame.size());
        std::string piece;
        for (std::size_t i = 0; i < per_piece; ++i) piece += frame;
        // The last piece is cut to the frames still owed: with a count of 2500 and 1020 frames a
        // piece, the pieces hold 1020, 1020 and 460 frames.
        for (std::size_t sent = 0; sent < count; sent += per_piece) {
            const std::size_t frames = std::min(per_piece, count - sent);
            queue({Outgoing::Kind::Raw,
                   frames == per_piece ? piece : piece.substr(0, frames * frame.size())});
        }
    }
    void send_close() override { queue({Outgoing::Kind::Close, {}}); }
    void drop() override { queue({Outgoing::Kind::Drop, {}}); }
    void vanish_mid_frame() override { queue({Outgoing::Kind::Vanish, {}}); }

    // Posted so that `paused_` changes only on the server's thread; a read already in progress
    // still completes, and the pause takes hold before the next one.
    void pause_reading() override {
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->paused_ = true; });
    }
    void resume_reading() override {
        asio::post(ws_.get_executor(), [self = shared_from_this()] {
            self->paused_ = false;
            // Wakes a read loop parked on `gate_`, which then sees `paused_` cleared.
            self->gate_.cancel();
        });
    }

    void release_upgrade() override {
        asio::post(ws_.get_executor(), [self = shared_from_this()] {
            self->held_ = false;
            self->gate_.cancel();
        });
    }

    // Waits until `release_upgrade` (at once when it came first).
    asio::awaitable<void> wait_release() {
        // When `release_upgrade` ran first, `held_` is already false and the loop is skipped. Both
        // run on the server's thread, so no wake-up can be lost between the check and the wait.
        auto self = shared_from_this();
        while (held_) {
            gate_.expires_at(std::chrono::steady_clock::time_point::max());
            auto [waited] = co_await gate_.async_wait(kTuple);
            (void)waited;
        }
    }

    std::vector<WsReceived> received() const override {
        std::lock_guard lock(mutex_);
        return received_;
    }

    std::vector<WsReceived> wait_received(std::size_t count, std::chrono::seconds limit) override {
        std::unique_lock lock(mutex_);
        // A connection that has ended also wakes the wait, so a test gets what arrived (possibly
        // fewer than `count`) without sitting out the whole limit.
        changed_.wait_for(lock, limit, [&] { return received_.size() >= count || ended_; });
        return received_;
    }

    bool wait_ended(std::chrono::seconds limit) override {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ended_; });
    }

    bool ended() const override {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    // The flag is set under the lock and the waiters are woken after it is released.
    void mark_ended() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }

    // Reads every message until the connection ends; waits while paused.
    asio::awaitable<void> read_loop() {
        auto self = shared_from_this();
        for (;;) {
            while (paused_) {
                gate_.expires_at(std::chrono::steady_clock::time_point::max());
                auto [waited] = co_await gate_.async_wait(kTuple);
                (void)waited;
            }
            // A fresh buffer for each message, so the payload kept is that message alone.
            beast::flat_buffer buffer;
            auto [error, bytes] = co_await ws_.async_read(buffer, kTuple);
            (void)bytes;
            // Any read error, a normal close included, ends the session.
            if (error) {
                mark_ended();
                co_return;
            }
            keep({ws_.got_text() ? WsReceived::Kind::Text : WsReceived::Kind::Binary,
                  beast::buffers_to_string(buffer.data())});
            // With this option, the first message is recorded and then the connection is closed
            // without a close frame.
            if (drop_after_first_) {
                boost::system::error_code ignored;
                beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
                beast::get_lowest_layer(ws_).socket().close(ignored);
                mark_ended();
                co_return;
            }
        }
    }

private:
    // With recording off, a text message is still appended with an empty payload, so counts and
    // kinds stay right while large payloads are not kept.
    void keep(WsReceived message) {
        {
            std::lock_guard lock(mutex_);
            if (record_ || message.kind != WsReceived::Kind::Text) {
                received_.push_back(std::move(message));
            } else {
                received_.push_back({message.kind, {}});
            }
        }
        changed_.notify_all();
    }

    // Queues the item on the server's thread. `writing_` makes sure only one write loop runs at a
    // time, because the stream takes one write at a time, and items go out in the order they were
    // queued.
    void queue(Outgoing item) {
        asio::post(ws_.get_executor(),
                   [self = shared_from_this(), item = std::move(item)]() mutable {
                       self->outgoing_.push_back(std::move(item));
                       if (self->writing_) return;
                       self->writing_ = true;
                       asio::co_spawn(self->ws_.get_executor(), self->write_loop(), asio::detached);
                   });
    }

    asio::awaitable<void> write_loop() {
        auto self = shared_from_this();
        // Items queued while a write is suspended join the same deque, so this one loop sends them
        // too.
        while (!outgoing_.empty()) {
            Outgoing item = std::move(outgoing_.front());
            outgoing_.pop_front();
            boost::system::error_code error;
            switch (item.kind) {
                case Outgoing::Kind::Text:
                case Outgoing::Kind::Binary: {
                    // The flag picks the opcode of the message written next.
                    ws_.binary(item.kind == Outgoing::Kind::Binary);
                    auto [written, n] =
                        co_await ws_.async_write(asio::buffer(item.payload), kTuple);
                    (void)n;
                    error = written;
                    break;
                }
                case Outgoing::Kind::Ping: {
                    auto [pinged] = co_await ws_.async_ping(
                        websocket::ping_data(item.payload.data(), item.payload.size()), kTuple);
                    error = pinged;
                    break;
                }
                case Outgoing::Kind::Close: {
                    // The close's result is ignored; the read loop sees the connection end and
                    // marks it.
                    auto [closed] = co_await ws_.async_close(websocket::close_code::normal, kTuple);
                    (void)closed;
                    break;
                }
                case Outgoing::Kind::Drop:
                    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both,
                                                                   error);
                    beast::get_lowest_layer(ws_).socket().close(error);
                    mark_ended();
                    break;
                case Outgoing::Kind::Raw: {
                    auto [written, n] = co_await asio::async_write(
                        ws_.next_layer(), asio::buffer(item.payload), kTuple);
                    (void)n;
                    error = written;
                    break;
                }
                case Outgoing::Kind::Vanish: {
                    // A binary frame announcing 4096 bytes, of which 100 come.
                    std::string cut = "\x82\x7e\x10";
                    cut.push_back('\0');
                    cut.append(100, 'x');
                    auto [written, n] =
                        co_await asio::async_write(ws_.next_layer(), asio::buffer(cut), kTuple);
                    (void)written;
                    (void)n;
                    // After half a frame, the reset leaves the client with a frame it can never
                    // complete.
                    reset(beast::get_lowest_layer(ws_).socket());
                    mark_ended();
                    break;
                }
            }
            (void)error;
        }
        // Cleared once the deque is empty, so the next `queue` spawns a new loop.
        writing_ = false;
    }

    WsStream ws_;
    asio::steady_timer gate_;
    const bool record_;
    const bool drop_after_first_;
    bool paused_ = false;  // on the server's thread
    bool held_ = true;     // on the server's thread; looked at only for Upgrade::Hold
    bool writing_ = false;
    std::deque<Outgoing> outgoing_;

    // Guards every field below; `changed_` wakes the `wait_*` callers.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    RecordedRequest request_;
    std::string server_name_;
    std::vector<WsReceived> received_;
    bool ended_ = false;
};

// The timer never expires, so the connection stays suspended until the io_context is stopped and
// shut down.
asio::awaitable<void> wait_forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::steady_clock::time_point::max());
    co_await timer.async_wait(kTuple);
}

}  // namespace

// Shared by the server's thread and the test's thread; `mutex` guards `upgrade` and `sessions`.
struct WssTestServer::State {
    // An io_context whose pending work can be destroyed before the sessions are.
    struct Io : asio::io_context {
        using asio::execution_context::shutdown;
    };

    // `Io` makes the protected `shutdown` of execution_context callable, so the destructor can
    // destroy suspended coroutines, and the session references they hold, on purpose.
    Io io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    Options options;
    std::thread thread;

    mutable std::mutex mutex;
    std::condition_variable changed;
    Upgrade upgrade = Upgrade::Accept;
    // Kept in the order the sessions were added; `wait_session` indexes this vector. Refuse401,
    // Stall and Hold add a connection before answering it, but Accept adds it only after a
    // successful upgrade.
    std::vector<std::shared_ptr<SessionImpl>> sessions;

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(tcp::socket socket);
    void add(std::shared_ptr<SessionImpl> session) {
        {
            std::lock_guard lock(mutex);
            sessions.push_back(std::move(session));
        }
        changed.notify_all();
    }
};

asio::awaitable<void> WssTestServer::State::accept_loop() {
    for (;;) {
        // An accept error ends the loop, and with it any further connections.
        auto [error, socket] = co_await acceptor.async_accept(kTuple);
        if (error) co_return;
        // Each connection runs as its own coroutine, so a stalled or held one never blocks the
        // others.
        asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> WssTestServer::State::serve(tcp::socket socket) {
    auto session = std::make_shared<SessionImpl>(std::move(socket), tls, options.record,
                                                 options.drop_after_first_message);
    WsStream& ws = session->ws();
    auto [shaken] =
        co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
    // A connection whose TLS handshake fails is never added, so it is not counted.
    if (shaken) co_return;
    // The SNI host name, when the client sent one.
    if (const char* name =
            SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name)) {
        session->set_server_name(name);
    }

    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    auto [read, bytes] = co_await http::async_read(ws.next_layer(), buffer, parser, kTuple);
    (void)bytes;
    if (read) co_return;
    const auto& request = parser.get();
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    for (const auto& field : request) {
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    session->set_request(std::move(recorded));

    // The mode is read once per request, so `set_upgrade` affects only requests read after it.
    Upgrade mode = Upgrade::Accept;
    {
        std::lock_guard lock(mutex);
        mode = upgrade;
    }
    switch (mode) {
        case Upgrade::Refuse401: {
            add(session);
            // 11 is HTTP/1.1.
            http::response<http::string_body> refusal{http::status::unauthorized, 11};
            refusal.body() = "no session";
            refusal.keep_alive(false);
            refusal.prepare_payload();
            auto [written, n] = co_await http::async_write(ws.next_layer(), refusal, kTuple);
            (void)written;
            (void)n;
            // The two-second expiry bounds the TLS shutdown when the client never answers its
            // close_notify.
            beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(2));
            auto [closed] = co_await ws.next_layer().async_shutdown(kTuple);
            (void)closed;
            session->mark_ended();
            co_return;
        }
        case Upgrade::Stall:
            add(session);
            co_await wait_forever();
            co_return;
        case Upgrade::Hold: {
            // Counted as it arrives, so the test can find it while it waits.
            add(session);
            co_await session->wait_release();
            auto [accepted] = co_await ws.async_accept(request, kTuple);
            if (accepted) co_return;
            co_await session->read_loop();
            co_return;
        }
        case Upgrade::Accept:
            break;
    }
    // Accepted connections are added only after a successful upgrade, so `wait_session` returns
    // them ready to exchange messages.
    auto [accepted] = co_await ws.async_accept(request, kTuple);
    if (accepted) co_return;
    add(session);
    co_await session->read_loop();
}

// With port 0, the system picks the port, and `port` reads it back from the acceptor.
WssTestServer::WssTestServer(Options options) : state_(std::make_shared<State>()) {
    State& state = *state_;
    state.options = std::move(options);
    state.upgrade = state.options.upgrade;
    state.tls.use_certificate_chain(asio::buffer(state.options.certificate.certificate_pem));
    state.tls.use_private_key(asio::buffer(state.options.certificate.key_pem),
                              asio::ssl::context::pem);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), state.options.port);
    state.acceptor.open(endpoint.protocol());
    // Lets a fixed port be bound again soon after an earlier server on it closed.
    state.acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Set on the listening socket before bind and listen, so the connections it accepts start with
    // the small buffer.
    if (state.options.receive_buffer > 0) {
        state.acceptor.set_option(
            asio::socket_base::receive_buffer_size(state.options.receive_buffer));
    }
    state.acceptor.bind(endpoint);
    state.acceptor.listen();
    asio::co_spawn(state.io, state.accept_loop(), asio::detached);
    // The thread holds a reference into `state_`, which stays alive because the destructor joins
    // the thread before anything is released.
    state.thread = std::thread([&state] { state.io.run(); });
}

WssTestServer::~WssTestServer() {
    // Stopping makes `run` return; suspended coroutines stay alive until `shutdown` destroys them.
    state_->io.stop();
    state_->thread.join();
    // The suspended connections go first, while their sessions and sockets still exist.
    state_->io.shutdown();
    // Taken under the lock, because a test thread may still be reading `sessions`.
    std::lock_guard lock(state_->mutex);
    state_->sessions.clear();
}

std::uint16_t WssTestServer::port() const {
    return state_->acceptor.local_endpoint().port();
}

void WssTestServer::set_upgrade(Upgrade upgrade) {
    std::lock_guard lock(state_->mutex);
    state_->upgrade = upgrade;
}

std::shared_ptr<WssTestServer::Session> WssTestServer::wait_session(std::size_t index,
                                                                    std::chrono::seconds limit) {
    std::unique_lock lock(state_->mutex);
    // Waits until the vector holds more than `index` entries; for example, index 0 needs one
    // session.
    if (!state_->changed.wait_for(lock, limit, [&] { return state_->sessions.size() > index; })) {
        return nullptr;
    }
    return state_->sessions[index];
}

std::size_t WssTestServer::sessions() const {
    std::lock_guard lock(state_->mutex);
    return state_->sessions.size();
}

}  // namespace tavro::testing
