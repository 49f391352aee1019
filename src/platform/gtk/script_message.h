// A message of the pages' "ipc" script message handler, checked and read. The page may post any
// value to the handler; only an object {command: string, args: string | [string, ...], headers:
// [[name, value], ...]} is a call, `args` being the arguments' JSON text, whole or, when it is
// long, in one or more pieces of at most kArgumentPieceUnits characters. Anything else is refused
// with a text that says what is wrong ("invalid IPC message: ...").
//
// Every text is read with its length, so a NUL inside one is part of it; a text with a lone
// surrogate, which has no UTF-8 form, is refused. `take` checks everything of a message, every
// size before any text is read, and reads what is short in it (the command and the headers); the
// arguments stay WebKit's strings and are read one piece at a time (`read_piece`), so reading a
// long text can be spread over many turns of the main loop. Nothing here grows with what the page
// sent beyond the caps below.
//
// Thread rule: the thread of the message's JavaScriptCore context (the main thread, for WebKit's
// messages); a ScriptMessage keeps references to the message's strings until they are read.
#pragma once

#include <jsc/jsc.h>

#include <cstddef>
#include <memory>
#include <string>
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

class ScriptMessage {
public:
    // Checks `message` and reads its command and headers; the refusal says what is wrong with it.
    [[nodiscard]] static Result<ScriptMessage> take(JSCValue* message);

    ScriptMessage(ScriptMessage&&) noexcept;
    ScriptMessage& operator=(ScriptMessage&&) noexcept;
    ~ScriptMessage();

    [[nodiscard]] const std::string& command() const { return command_; }
    [[nodiscard]] const platform::Headers& headers() const { return headers_; }
    // Whether every piece of the arguments has been read.
    [[nodiscard]] bool whole() const;
    // Appends the next piece of the arguments to the text. Only while !whole(). A piece that is
    // not well-formed Unicode text is refused (the message is then done with).
    Status read_piece();
    // The call, its arguments' text as read. Once whole().
    [[nodiscard]] platform::InvokeRequest into_request() &&;

private:
    struct Piece;
    ScriptMessage();

    std::string command_;
    platform::Headers headers_;
    std::vector<Piece> pieces_;
    std::size_t next_piece_ = 0;
    std::string text_;
};

}  // namespace tavro::platform_gtk
