// The configuration files of config/ and the default window icon, compiled into the program.
//
// The build turns each file into a constant text (embed_config.cmake generates the definitions),
// with the host names of config/services.json and the front-end build folder filled into
// config/tavro.conf.json, and the icon's PNG file into constant bytes. Nothing reads config/ or
// icons/ at run time.
//
// Static read-only data: any thread, no errors.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tavro::config {

struct EmbeddedFile {
    std::string_view name;  // relative to config/ ("capabilities/main-window.json")
    std::string_view text;
};

struct EmbeddedBinaryFile {
    std::string_view name;  // relative to the project's root ("icons/32x32.png")
    std::span<const std::uint8_t> bytes;
};

struct EmbeddedConfig {
    EmbeddedFile application;                    // tavro.conf.json
    EmbeddedFile framework_permissions;          // framework-permissions.json
    std::span<const EmbeddedFile> capabilities;  // capabilities/*.json, by name
    EmbeddedBinaryFile window_icon;              // icons/32x32.png, a PNG
};

[[nodiscard]] const EmbeddedConfig& embedded_config();

}  // namespace tavro::config
