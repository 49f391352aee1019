// The configuration files of config/, compiled into the program.
//
// The build turns each file into a constant text (embed_config.cmake generates the definitions),
// with the host names of config/services.json and the front-end build folder filled into
// config/tavro.conf.json. Nothing reads config/ at run time.
//
// Static read-only data: any thread, no errors.
#pragma once

#include <span>
#include <string_view>

namespace tavro::config {

struct EmbeddedFile {
    std::string_view name;  // relative to config/ ("capabilities/main-window.json")
    std::string_view text;
};

struct EmbeddedConfig {
    EmbeddedFile application;                    // tavro.conf.json
    EmbeddedFile framework_permissions;          // framework-permissions.json
    std::span<const EmbeddedFile> capabilities;  // capabilities/*.json, by name
};

[[nodiscard]] const EmbeddedConfig& embedded_config();

}  // namespace tavro::config
