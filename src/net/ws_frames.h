// The WebSocket wire format of a client (RFC 6455 section 5): the frames it sends, and the reading
// of what a server sends into whole messages.
//
// Sending: every frame is final (nothing is fragmented) and masked with a key the caller draws
// from a strong random source for each frame.
//
// Receiving (`WsMessageReader`): bytes go in as they arrive; whole messages come out: a text or
// binary message (reassembled from its fragments), or one control frame (ping, pong, close), which
// may arrive between the fragments of a message. A server that breaks the protocol ends the
// connection with an error, and so does a message larger than the reader's limit, which is
// refused as soon as a frame header announces it, before its payload is read. Refused: reserved bits
// (no extension is ever negotiated), unknown opcodes, masked frames (a server never masks),
// fragmented or oversized control frames, a continuation with no message to continue, a new
// message inside a fragmented one, a close frame with a one-byte body, and a text message that is
// not UTF-8.
//
// Plain values, no I/O; any thread, one reader per connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace tavro::net {

// The largest message the reader accepts: 16 MiB, payload bytes of all its fragments.
inline constexpr std::size_t kWsMessageLimit = std::size_t{16} * 1024 * 1024;
// The largest payload of a control frame.
inline constexpr std::size_t kWsControlLimit = 125;

enum class WsKind : std::uint8_t { Text, Binary, Ping, Pong, Close };

[[nodiscard]] std::string_view to_string(WsKind kind);

// One message: for Text, UTF-8; for Close, the frame's body (a 2-byte code and a reason, or
// nothing); otherwise the bytes as they came.
struct WsMessage {
    WsKind kind = WsKind::Text;
    std::string payload;

    friend bool operator==(const WsMessage&, const WsMessage&) = default;
};

using WsMask = std::array<std::uint8_t, 4>;

// Appends one final, masked frame of `kind` carrying `payload`. A control frame's payload must be
// at most kWsControlLimit bytes (the caller's promise; only a Pong echoing a ping is ever sent, and
// a ping's payload is never longer).
void append_client_frame(std::string& out, WsKind kind, std::string_view payload,
                         const WsMask& mask);

class WsMessageReader {
public:
    explicit WsMessageReader(std::size_t message_limit = kWsMessageLimit) : limit_(message_limit) {}

    // Reads from the front of `input` (the bytes received and not yet used): the next whole
    // message, or nullopt when more bytes are needed, or the protocol error that ends the
    // connection ("protocol: ..." or "message too big: ..."). `used` is set to the number of
    // bytes of `input` taken, which the caller drops before the next call; frames of a message
    // that is not yet whole are taken and kept here. After an error the reader stays failed.
    [[nodiscard]] Result<std::optional<WsMessage>> next(std::string_view input, std::size_t& used);

private:
    std::size_t limit_;
    // The message being assembled from fragments, if any.
    std::optional<WsKind> partial_kind_;
    std::string partial_;
    std::optional<std::string> failure_;
};

}  // namespace tavro::net
