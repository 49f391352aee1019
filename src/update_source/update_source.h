// Where updates are published: the update source (a base URL and a channel) that the web-bundle
// update check and the shell's self-update both derive their addresses from, read from the
// configuration's "webBundle" settings.
//
// Plain values and pure functions; any thread. `channel_url` answers the URL parser's text; the
// callers report it as the update path's network error (bundle_error.h).
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/url.h"
#include "config/application_config.h"

namespace tavro::update_source {

// The key of the web-bundle settings in the configuration's plugin settings: "base" and "channel"
// (below), and "pubkey", the bundles' key (web_bundle/manifest.h).
inline constexpr std::string_view kPluginSettingsKey = "webBundle";

inline constexpr std::string_view kDefaultChannel = "stable";

// How long both updates wait after one check before they look again (six hours).
inline constexpr std::chrono::seconds kCheckInterval{21'600};

// Where updates are published. Both texts are kept exactly as configured.
struct UpdateSource {
    std::string base;
    std::string channel;

    friend bool operator==(const UpdateSource&, const UpdateSource&) = default;
};

// The built-in update base: the service's web origin followed by "/updates".
[[nodiscard]] std::string default_update_base();

// "base" and "channel" of the "webBundle" section when each is a JSON string (even an empty one);
// the built-in default for every other case (no section, not an object, missing, another type).
[[nodiscard]] UpdateSource update_source(const nlohmann::json* section);

// `update_source` of the configuration's "webBundle" section (by exact key), or of nothing.
[[nodiscard]] UpdateSource configured_update_source(const config::ApplicationConfig& config);

// base without its trailing slashes, "/", channel, "/", parsed as an absolute URL.
[[nodiscard]] Result<Url> channel_url(const UpdateSource& source);

}  // namespace tavro::update_source
