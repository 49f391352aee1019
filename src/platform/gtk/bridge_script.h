// The two halves of the page bridge (bridge.js for the page's world, bridge_world.js for the
// shell's own script world; both embedded at build time) with the shell's values filled in, and the
// events made ready for them.
//
// Pure; any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "runtime/platform_webview.h"

namespace tavro::platform_gtk {

// The script world of the shell's half: the page's scripts share the document with it, never its
// objects. The "ipc" message handler lives there only.
inline constexpr const char* kBridgeWorld = "tavro";

// How many pieces of one body or one long text are on their way at once.
inline constexpr std::size_t kPiecesInFlight = 4;

// The longest text handed to a page in one go, in bytes of UTF-8: a longer answer or event is
// taken by the page in pieces of at most this.
inline constexpr std::size_t kTextPieceBytes = 256 * 1024;

struct BridgeScripts {
    // Defines window.__TAVRO__ in the page's world.
    std::string page;
    // The shell's half, in kBridgeWorld.
    std::string world;
};

// The bridge with `os_name` as its `os` and `max_json_bytes` as the size beyond which the page
// refuses to send the arguments of a call; arguments and raw bodies go in pieces of at most
// `argument_piece` characters. A raw body larger than its command's own limit in `body_limits`,
// or than `body_ceiling` for any other command, is refused in the page with the limit's refusal,
// before it is sent.
[[nodiscard]] BridgeScripts bridge_scripts(std::string_view os_name, std::size_t max_json_bytes,
                                           std::size_t argument_piece,
                                           std::span<const platform::CommandBodyLimit> body_limits,
                                           const platform::RawBodyLimit& body_ceiling);

// The statement, run in kBridgeWorld, that hands one event to the page: `event` is any text and
// `json_payload` must be JSON text.
[[nodiscard]] std::string event_dispatch_script(std::string_view event,
                                                std::string_view json_payload);
// The same for an event whose payload the page takes as text number `text_id`, in `pieces`
// pieces (see kTextPieceBytes).
[[nodiscard]] std::string long_event_dispatch_script(std::string_view event, std::uint64_t text_id,
                                                     std::size_t pieces);

// An event made ready for every page at once, on any thread, and handed as it is to each webview:
// the statement that delivers it, or, when its payload is longer than kTextPieceBytes, the
// payload itself, which each page takes in pieces.
struct ScriptEvent final : platform::PreparedEvent {
    ScriptEvent(std::string script_text, std::string event_name,
                std::shared_ptr<const std::string> long_payload)
        : script(std::move(script_text)),
          name(std::move(event_name)),
          payload(std::move(long_payload)) {}
    const std::string script;
    const std::string name;
    const std::shared_ptr<const std::string> payload;
};

// The backend's EventPreparer.
[[nodiscard]] std::shared_ptr<const platform::PreparedEvent> prepare_script_event(
    std::string_view event, std::string_view json_payload);

// Where the piece of `text` that starts at `at` ends: at most kTextPieceBytes on, never inside a
// character of UTF-8 (a piece is a text of its own).
[[nodiscard]] std::size_t text_piece_end(std::string_view text, std::size_t at);
// How many pieces text_piece_end cuts `text` into (1 for an empty text).
[[nodiscard]] std::size_t text_piece_count(std::string_view text);

}  // namespace tavro::platform_gtk
