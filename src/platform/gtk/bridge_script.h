// The page bridge script (bridge.js, embedded at build time) with the shell's values filled in.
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

// The script that defines window.__TAVRO__, with `os_name` as its `os` and `max_json_bytes` as the
// size beyond which the page refuses to send the arguments of a call; arguments longer than
// `argument_piece` characters go in pieces of at most that. A raw body larger than its command's
// own limit in `body_limits`, or than `body_ceiling` for any other command, is refused in the page
// with the limit's refusal, before it is sent. The script marks the raw bodies it sends with
// `body_key` (scheme_bridge.h), which it keeps out of the page's reach.
[[nodiscard]] std::string bridge_script(std::string_view os_name, std::size_t max_json_bytes,
                                        std::size_t argument_piece,
                                        std::span<const platform::CommandBodyLimit> body_limits,
                                        const platform::RawBodyLimit& body_ceiling,
                                        std::string_view body_key);

// The statement that hands one event to the bridge's dispatcher of the current document; it does
// nothing in a document without the bridge. `event` is any text; `json_payload` must be JSON text.
[[nodiscard]] std::string event_dispatch_script(std::string_view event,
                                                std::string_view json_payload);

// An event made ready for every page at once: its `event_dispatch_script`, made on any thread and
// handed as it is to each webview.
struct ScriptEvent final : platform::PreparedEvent {
    explicit ScriptEvent(std::string text) : script(std::move(text)) {}
    const std::string script;
};

// The backend's EventPreparer.
[[nodiscard]] std::shared_ptr<const platform::PreparedEvent> prepare_script_event(
    std::string_view event, std::string_view json_payload);

}  // namespace tavro::platform_gtk
