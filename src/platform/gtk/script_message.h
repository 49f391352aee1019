// What the shell's half of the bridge (bridge_world.js) posts to the "ipc" script message handler,
// checked and read. Only that half, in a script world of the shell's own, can post there; still,
// every message is checked as if anything could have posted it. Four kinds:
//
//   a call with JSON arguments   {command: string, url: string, args: string | [string, ...],
//                                 headers: [[name, value], ...]}, `args` being the arguments'
//                                 JSON text, whole or, when long, in one or more pieces of at most
//                                 kArgumentPieceUnits characters;
//   a call with a raw body       {command, url, headers, body: its length in bytes, stream: n},
//                                 the body following as pieces of stream n;
//   a piece of a body            {stream: n, piece: at most kArgumentPieceUnits characters of
//                                 standard base64};
//   a take                       {take: id}, the next piece of a long text the shell holds for
//                                 the page.
//
// `url` is the address of the document that made the call, as the shell's own world reads it, or
// empty when that document's origin is opaque (no origin, which the permission check grants
// nothing).
// Anything else is refused with a text that says what is wrong ("invalid IPC message: ...").
//
// Every text is read with its length, so a NUL inside one is part of it; a text with a lone
// surrogate, which has no UTF-8 form, is refused. `take` checks everything of a message, every
// size before any text is read, and reads what is short in it (the command, the URL and the
// headers); the arguments stay WebKit's strings and are read one piece at a time (`read_piece`), so
// reading a long text can be spread over many turns of the main loop. Nothing here grows with what
// the page sent beyond the caps below.
//
// Thread rule: the thread of the message's JavaScriptCore context (the main thread, for WebKit's
// messages); a ScriptMessage keeps references to the message's strings until they are read.
#pragma once

#include <jsc/jsc.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "runtime/platform_webview.h"

namespace tavro::platform_gtk {

// The largest JSON argument text a call may carry.
inline constexpr std::size_t kMaxJsonPayloadBytes = 64u * 1024 * 1024;
// The longest command name a script message may carry, in UTF-16 units (every command's name is
// far shorter).
inline constexpr std::size_t kMaxCommandNameUnits = 1024;
// The longest piece of a call's arguments, in UTF-16 units: what is turned into UTF-8 in one turn
// of the main loop.
inline constexpr std::size_t kArgumentPieceUnits = 256 * 1024;
// The most pieces the arguments may come in: each piece but the last is at least half a piece long
// (a split leaves out at most a surrogate pair's first half), so more cannot fit under the cap.
inline constexpr std::size_t kMaxArgumentPieces =
    2 * (kMaxJsonPayloadBytes / kArgumentPieceUnits) + 1;
// The most headers one call may carry, and their combined size.
inline constexpr std::size_t kMaxHeaderCount = 128;
inline constexpr std::size_t kMaxHeaderBytes = 64u * 1024;
// The longest document address a call may carry, in UTF-16 units.
inline constexpr std::size_t kMaxUrlUnits = 64u * 1024;
// The largest number a message may carry as a length or a number of a stream or text: what a
// JavaScript number holds exactly.
inline constexpr std::uint64_t kMaxMessageNumber = (std::uint64_t{1} << 53) - 1;

// The raw body a call announces: its length, and the number of the stream its pieces come on.
struct RawBodyHead {
    std::uint64_t size = 0;
    std::uint64_t stream = 0;
};

class ScriptMessage {
public:
    // Checks `message` and reads its command and headers; the refusal says what is wrong with it.
    [[nodiscard]] static Result<ScriptMessage> take(JSCValue* message);

    ScriptMessage(ScriptMessage&&) noexcept;
    ScriptMessage& operator=(ScriptMessage&&) noexcept;
    ~ScriptMessage();

    [[nodiscard]] const std::string& command() const { return command_; }
    [[nodiscard]] const std::string& url() const { return url_; }
    [[nodiscard]] const platform::Headers& headers() const { return headers_; }
    // The raw body the call announces; nullopt for a call with JSON arguments.
    [[nodiscard]] const std::optional<RawBodyHead>& raw_body() const { return raw_body_; }
    // Whether every piece of the arguments has been read.
    [[nodiscard]] bool whole() const;
    // Appends the next piece of the arguments to the text. Only while !whole(). A piece that is
    // not well-formed Unicode text is refused (the message is then done with).
    Status read_piece();
    // The call, its arguments' text as read (an empty payload for a raw-body call, whose body
    // the bridge brings). Once whole().
    [[nodiscard]] platform::InvokeRequest into_request() &&;

private:
    struct Piece;
    ScriptMessage();

    std::string command_;
    std::string url_;
    platform::Headers headers_;
    std::optional<RawBodyHead> raw_body_;
    std::vector<Piece> pieces_;
    std::size_t next_piece_ = 0;
    std::string text_;
};

// A piece of a raw body: its stream and its bytes, decoded.
struct BodyPiece {
    std::uint64_t stream = 0;
    platform::RawBody::Bytes bytes;
};

// A take of the next piece of a long text.
struct TextTake {
    std::uint64_t id = 0;
};

// Any message of the shell's half: a call (JSON or raw), a body piece or a take.
using WorldMessage = std::variant<ScriptMessage, BodyPiece, TextTake>;

// Checks `message` and reads it as its kind says; the refusal says what is wrong with it.
[[nodiscard]] Result<WorldMessage> read_world_message(JSCValue* message);

}  // namespace tavro::platform_gtk
