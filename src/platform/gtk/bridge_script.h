// The page bridge script (bridge.js, embedded at build time) with the shell's values filled in.
//
// Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavro::gtk {

// The script that defines window.__TAVRO__, with `os_name` as its `os` and `max_json_bytes` as the
// size beyond which the page refuses to send the arguments of a call.
[[nodiscard]] std::string bridge_script(std::string_view os_name, std::size_t max_json_bytes);

// The statement that hands one event to the bridge's dispatcher of the current document; it does
// nothing in a document without the bridge. `event` is any text; `json_payload` must be JSON text.
[[nodiscard]] std::string event_dispatch_script(std::string_view event,
                                                std::string_view json_payload);

}  // namespace tavro::gtk
