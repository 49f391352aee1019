// The WebSocket client: opening a connection to a ws:// or wss:// URL, then a sending half and a
// receiving half that two tasks use side by side.
//
// Opening (`open_websocket`) runs under one deadline: resolving the host, TCP straight to it (no
// proxy), for wss TLS (the system's trust store, the host name sent as SNI and checked against the
// certificate, TLS 1.2 at least), then the opening handshake of RFC 6455: GET with Host,
// "Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13", a fresh random
// "Sec-WebSocket-Key" and the caller's own headers, nothing else (no Origin, no User-Agent, no
// sub-protocol, no extension). Only "101 Switching Protocols" with "Upgrade: websocket", the
// "upgrade" token in Connection and the right Sec-WebSocket-Accept is taken; an extension or a
// sub-protocol the client did not offer is refused.
//
// Halves: the sender sends one message at a time (frame written and flushed before `send` answers)
// and closes with a Close frame that carries no code; the receiver answers the next whole message
// (text, binary, ping, pong, close) or why there is none: the stream ended, the deadline passed, or
// the connection failed (a protocol error included, see ws_frames.h). Pings are handed to the
// caller, never answered here. The socket closes when both halves are gone.
//
// Threads: `open_websocket` from a coroutine on the asynchronous runtime. Once the halves are used by
// two tasks, both tasks must run on `WsSender::executor()`, the connection's own strand (see
// AsyncRuntime::spawn_on); before that, one task may use both. Cancelling a coroutine that waits in
// `receive` ends only that wait: the sender can still send and close.
//
// Errors are texts for people ("resolving example.com: Host not found", "TLS handshake with
// example.com: certificate verify failed (unable to get local issuer certificate)", "HTTP error: 401
// Unauthorized"); the caller adds its own context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/url.h"
#include "net/ws_frames.h"
#include "runtime/awaitable.h"

namespace tavro::net {

namespace detail {
struct WsStream;
}

// A change to how connections are made, for tests only: the product builds none. Tests use one to
// reach local servers under the product's own host names (URL, Host header and TLS checks keep the
// name) and to trust their own CA.
class WsTweak {
public:
    virtual ~WsTweak() = default;
    // The address and port to connect to instead of `host`:`port`; nullopt keeps them.
    [[nodiscard]] virtual std::optional<std::pair<std::string, std::uint16_t>> connect_to(
        std::string_view host, std::uint16_t port) const = 0;
    // PEM certificates to trust instead of the system's store; nullopt keeps the store.
    [[nodiscard]] virtual std::optional<std::string> trusted_roots_pem() const = 0;
};

// The opening request: the URL and the caller's own headers.
class WsOpenRequest {
public:
    // Refuses a text that is not a URL, a scheme other than ws and wss, a URL with credentials or
    // a fragment.
    [[nodiscard]] static Result<WsOpenRequest> create(std::string_view url);

    // Sets the header `name`, replacing any of that name (compared without ASCII case). Refused: a
    // name that is not an HTTP token, one of the handshake's own headers, and a value holding a
    // byte below 32 other than TAB, or 127.
    [[nodiscard]] Status set_header(std::string_view name, std::string_view value);

    [[nodiscard]] const Url& url() const { return url_; }
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& headers() const {
        return headers_;
    }

private:
    explicit WsOpenRequest(Url url) : url_(std::move(url)) {}
    Url url_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

struct WsOpenError {
    bool timed_out = false;  // the deadline passed first
    std::string message;     // "timeout" when it did
};

// Why `receive` has no message.
struct WsReceiveEnd {
    enum class Kind : std::uint8_t {
        Ended,     // the stream ended (the peer closed the connection)
        TimedOut,  // nothing whole arrived before the deadline
        Failed,    // an I/O error or a protocol error
    };
    Kind kind = Kind::Failed;
    std::string message;
};

class WsSender {
public:
    WsSender() = default;
    // Made by open_websocket.
    explicit WsSender(std::shared_ptr<detail::WsStream> stream) : stream_(std::move(stream)) {}
    // The connection's strand.
    [[nodiscard]] boost::asio::any_io_executor executor() const;
    // Sends `message` as one final frame and waits until it is written. An error is the I/O
    // error's text; after one the half should be closed or dropped.
    [[nodiscard]] Awaitable<Status> send(WsMessage message);
    // Sends a Close frame without a code and waits until it is written; the outcome is not told.
    [[nodiscard]] Awaitable<void> close();
    [[nodiscard]] explicit operator bool() const { return stream_ != nullptr; }

private:
    std::shared_ptr<detail::WsStream> stream_;
};

class WsReceiver {
public:
    WsReceiver() = default;
    // Made by open_websocket.
    explicit WsReceiver(std::shared_ptr<detail::WsStream> stream) : stream_(std::move(stream)) {}
    // The next whole message, waiting at most until `deadline`.
    [[nodiscard]] Awaitable<Result<WsMessage, WsReceiveEnd>> receive(
        std::chrono::steady_clock::time_point deadline);
    [[nodiscard]] explicit operator bool() const { return stream_ != nullptr; }

private:
    std::shared_ptr<detail::WsStream> stream_;
};

using WsHalves = std::pair<WsSender, WsReceiver>;

// Opens the connection within `limit` (see the header comment) and answers its two halves.
[[nodiscard]] Awaitable<Result<WsHalves, WsOpenError>> open_websocket(
    WsOpenRequest request, std::chrono::steady_clock::duration limit,
    std::shared_ptr<const WsTweak> tweak = nullptr);

}  // namespace tavro::net
