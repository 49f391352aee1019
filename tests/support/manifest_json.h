// A bundle manifest written as the publisher writes it, for tests that sign and serve one.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "web_bundle/manifest.h"

namespace tavro::testing {

// Every member in the publisher's order; `indent` as nlohmann::json::dump takes it (-1: compact).
inline std::string manifest_json(const web_bundle::Manifest& m, int indent = 2) {
    nlohmann::ordered_json j;
    j["version"] = m.version;
    j["web_commit"] = m.web_commit;
    j["min_shell"] = m.min_shell;
    j["sha256"] = m.sha256;
    j["url"] = m.url;
    j["created"] = m.created;
    j["channel"] = m.channel;
    j["platform"] = m.platform;
    j["expires"] = m.expires;
    return j.dump(indent);
}

}  // namespace tavro::testing
