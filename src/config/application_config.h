// The application configuration: product identity, window definitions, the content security policy,
// build and bundle records and the plugin settings, read from config/tavro.conf.json as compiled
// into the program (embedded_config.h).
//
// Read once, on the context thread at start-up, and only read afterwards, from any thread. `parse`
// fails with the strict reader's message for a malformed or mistyped file, "unknown field `{key}`"
// for a key the configuration does not know, and its own messages for a bad policy directive,
// version or development URL; the compiled-in file never fails, and a test keeps it so.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json_reader.h"
#include "base/url.h"
#include "config/window_definition.h"

namespace tavro::config {

struct SecuritySettings {
    // The content security policy as one text: the configured directives joined by "; ". Servers of
    // the front end's pages extend a copy of it; the text itself never changes.
    std::string content_security_policy;
};

struct BuildSettings {
    // Where a development build finds the front end's dev server; a release serves the asset table.
    Url dev_url;
    // The folder the embedded front end was built from, on the build machine.
    std::string frontend_dist;
};

struct BundleSettings {
    std::vector<std::string> icons;
};

// The package metadata that the runtime reports beside the product identity.
struct PackageSettings {
    std::string name;
    std::string authors;
    std::string description;

    static const json::RecordFields<PackageSettings>& json_fields();
};

struct ApplicationConfig {
    std::string product_name;
    std::string version;
    // Also names the application data folder, the second deep-link scheme and the toast app id.
    std::string identifier;
    PackageSettings package;
    std::vector<WindowDefinition> windows;
    SecuritySettings security;
    BuildSettings build;
    BundleSettings bundle;
    // Plugin name → its settings. Object members are kept in the bytes order of their names.
    std::map<std::string, nlohmann::json, std::less<>> plugins;

    [[nodiscard]] static Result<ApplicationConfig> parse(std::string_view json_text);

    // Exact, case-sensitive label; nullptr when there is no such definition.
    [[nodiscard]] const WindowDefinition* find_window(std::string_view label) const;
    // The settings of a plugin; nullptr for a name the configuration has no entry for.
    [[nodiscard]] const nlohmann::json* plugin_settings(std::string_view name) const;
};

}  // namespace tavro::config
