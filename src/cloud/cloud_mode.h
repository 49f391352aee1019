// The cloud-mode commands of the front end: `set_mode` turns cloud mode on for an API origin, or
// off; `get_current_mode` reports the mode flag.
//
// set_mode (service, "mode": text, "config": ModeConfig): the mode text is put between double
// quotes as it is and must then read as one JSON document holding a string that decodes to exactly
// "none" or "cloud" (so "cl\u006fud" is cloud, and "Cloud", " cloud" or a text with a raw control
// character or a lone backslash are not); otherwise it answers "Invalid mode: {text as received}"
// and nothing changes. Then `configure_cloud_mode` with the config's api_url (looked at only for
// cloud); its message comes back unchanged, and success answers null.
//
// get_current_mode (service): the flag as the quoted JSON text of the mode, returned as a string:
// "\"cloud\"" or "\"none\"", never the bare word. No failure of its own.
//
// Both run as tasks on the asynchronous runtime and keep no state of their own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/json_reader.h"
#include "cloud/cloud_service.h"
#include "runtime/awaitable.h"
#include "runtime/command_call.h"

namespace tavro::cloud {

// The settings of a switch: an object with the key "api_url" (snake case; other keys ignored), or
// an array of exactly one element; a null or absent api_url means the built-in API origin.
struct ModeConfig {
    std::optional<std::string> api_url;

    static const json::RecordFields<ModeConfig>& json_fields();
};

[[nodiscard]] Awaitable<CommandReply> set_mode(std::shared_ptr<CloudService> service,
                                               std::string mode, ModeConfig config);

[[nodiscard]] Awaitable<CommandReply> get_current_mode(std::shared_ptr<CloudService> service);

}  // namespace tavro::cloud
