/*
 * Turns the configuration's JSON text into an ApplicationConfig in three passes. The strict parse
 * refuses duplicate keys. The field check refuses any key a record does not declare, at each
 * nesting level. The typed read fills private mirror records that follow the file's nesting.
 * build_config then checks the version, window labels, policy directives and development URL, and
 * moves the mirrors' strings and lists into the flatter public records.
 */
#include "config/application_config.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/json_reader.h"
#include "config/known_fields.h"
#include "config/semantic_version.h"

namespace tavro::config {
namespace {

// The shapes of config/tavro.conf.json.
struct BuildEntry {
    std::string dev_url;
    std::string frontend_dist;

    // The function-local static builds the field table once, on first use, and later calls share
    // it. The leading string names the record in the reader's messages, and each entry pairs a
    // member with its JSON key.
    static const json::RecordFields<BuildEntry>& json_fields() {
        static const json::RecordFields<BuildEntry> fields{
            "BuildSettings",
            {
                json::field<&BuildEntry::dev_url>("devUrl"),
                json::field<&BuildEntry::frontend_dist>("frontendDist"),
            }};
        return fields;
    }
};

struct BundleEntry {
    std::vector<std::string> icon;

    static const json::RecordFields<BundleEntry>& json_fields() {
        static const json::RecordFields<BundleEntry> fields{
            "BundleSettings",
            {
                json::field<&BundleEntry::icon>("icon"),
            }};
        return fields;
    }
};

struct SecurityEntry {
    std::vector<std::string> csp;

    static const json::RecordFields<SecurityEntry>& json_fields() {
        static const json::RecordFields<SecurityEntry> fields{
            "SecuritySettings",
            {
                json::field<&SecurityEntry::csp>("csp"),
            }};
        return fields;
    }
};

struct AppEntry {
    std::vector<WindowDefinition> windows;
    SecurityEntry security;

    static const json::RecordFields<AppEntry>& json_fields() {
        static const json::RecordFields<AppEntry> fields{
            "AppSettings",
            {
                json::field<&AppEntry::windows>("windows"),
                json::field<&AppEntry::security>("security"),
            }};
        return fields;
    }
};

struct ConfigFile {
    std::string product_name;
    std::string version;
    std::string identifier;
    PackageSettings package;
    BuildEntry build;
    BundleEntry bundle;
    AppEntry app;
    // Plugin values stay raw JSON, so each plugin can read its own shape. The transparent
    // std::less<> lets plugin_settings search with a string_view without building a std::string.
    std::map<std::string, nlohmann::json, std::less<>> plugins;

    static const json::RecordFields<ConfigFile>& json_fields() {
        static const json::RecordFields<ConfigFile> fields{
            "ApplicationConfig",
            {
                json::field<&ConfigFile::product_name>("productName"),
                json::field<&ConfigFile::version>("version"),
                json::field<&ConfigFile::identifier>("identifier"),
                json::field<&ConfigFile::package>("package"),
                json::field<&ConfigFile::build>("build"),
                json::field<&ConfigFile::bundle>("bundle"),
                json::field<&ConfigFile::app>("app"),
                json::field<&ConfigFile::plugins>("plugins"),
            }};
        return fields;
    }
};

// An absent key or a non-object parent passes here; a wrong type is left for the typed read to
// report. A failure is prefixed with the key, so an unknown member of "build" is reported under
// "build".
template <class T>
Status check_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object() || !object.contains(key)) return {};
    const Status status = check_known_fields<T>(object.at(key));
    if (!status) return fail(with_context(key, status.error()));
    return {};
}

// Each nesting level needs its own call: first the top-level keys, then each nested record.
// "security" and "windows" sit under "app", so they are checked only when "app" is present. The
// windows list is checked element by element.
Status check_config_fields(const nlohmann::json& document) {
    TAVRO_TRY(check_known_fields<ConfigFile>(document));
    TAVRO_TRY(check_member<PackageSettings>(document, "package"));
    TAVRO_TRY(check_member<BuildEntry>(document, "build"));
    TAVRO_TRY(check_member<BundleEntry>(document, "bundle"));
    TAVRO_TRY(check_member<AppEntry>(document, "app"));
    if (!document.is_object() || !document.contains("app")) return {};
    const nlohmann::json& app = document.at("app");
    TAVRO_TRY(check_member<SecurityEntry>(app, "security"));
    if (app.is_object() && app.contains("windows")) {
        const Status status = check_known_fields_of_each<WindowDefinition>(app.at("windows"));
        if (!status) return fail(with_context("windows", status.error()));
    }
    return {};
}

// A directive is sent inside a response header: it must be printable ASCII and must not hold the
// separators of directives (";") or of policies (","), or one entry could smuggle in another.
Result<std::string> join_policy(const std::vector<std::string>& directives) {
    std::string policy;
    for (const std::string& directive : directives) {
        const bool printable = std::ranges::all_of(
            directive, [](char c) { return c >= 0x20 && c <= 0x7E && c != ';' && c != ','; });
        // Leading and trailing spaces are refused as well, so the joined text keeps exactly one
        // space after each separator.
        if (directive.empty() || !printable || directive.front() == ' ' ||
            directive.back() == ' ') {
            return fail("invalid content security policy directive \"" + directive + "\"");
        }
        if (!policy.empty()) policy += "; ";
        policy += directive;
    }
    return policy;
}

// Compares every pair, exactly and case-sensitively. It reports the first label, in list order,
// that appears again later.
Status check_unique_labels(const std::vector<WindowDefinition>& windows) {
    for (std::size_t i = 0; i < windows.size(); ++i) {
        for (std::size_t j = i + 1; j < windows.size(); ++j) {
            if (windows[i].label == windows[j].label) {
                return fail("window label `" + windows[i].label + "` is defined twice");
            }
        }
    }
    return {};
}

// Checks run in order (version, labels, policy, development URL) and stop at the first failure.
// The parsed version is only validated; the original text is what is kept. `file` is taken by
// value so its members can be moved out.
Result<ApplicationConfig> build_config(ConfigFile file) {
    TAVRO_TRY(SemanticVersion::parse(file.version));
    TAVRO_TRY(check_unique_labels(file.app.windows));
    std::string policy = TAVRO_TRY(join_policy(file.app.security.csp));
    auto dev_url = Url::parse(file.build.dev_url);
    if (!dev_url) {
        return fail(with_context("invalid devUrl `" + file.build.dev_url + "`", dev_url.error()));
    }
    return ApplicationConfig{
        .product_name = std::move(file.product_name),
        .version = std::move(file.version),
        .identifier = std::move(file.identifier),
        .package = std::move(file.package),
        .windows = std::move(file.app.windows),
        .security = {.content_security_policy = std::move(policy)},
        .build = {.dev_url = std::move(*dev_url),
                  .frontend_dist = std::move(file.build.frontend_dist)},
        .bundle = {.icons = std::move(file.bundle.icon)},
        .plugins = std::move(file.plugins),
    };
}

}  // namespace

const json::RecordFields<PackageSettings>& PackageSettings::json_fields() {
    static const json::RecordFields<PackageSettings> fields{
        "PackageSettings",
        {
            json::field<&PackageSettings::name>("name"),
            json::field<&PackageSettings::authors>("authors"),
            json::field<&PackageSettings::description>("description"),
        }};
    return fields;
}

Result<ApplicationConfig> ApplicationConfig::parse(std::string_view json_text) {
    // Refusing duplicate keys here keeps a repeated key from silently replacing an earlier one
    // before any check sees the document.
    const nlohmann::json document = TAVRO_TRY(json::parse(json_text, json::DuplicateKeys::Refuse));
    // The unknown-key check runs before the typed read, so a stray key is reported by name rather
    // than ignored.
    TAVRO_TRY(check_config_fields(document));
    ConfigFile file = TAVRO_TRY(json::from_value<ConfigFile>(document));
    return build_config(std::move(file));
}

const WindowDefinition* ApplicationConfig::find_window(std::string_view label) const {
    // A linear search in definition order. After build_config the labels are unique, so at most
    // one definition matches.
    const auto found = std::ranges::find(windows, label, &WindowDefinition::label);
    return found == windows.end() ? nullptr : &*found;
}

const nlohmann::json* ApplicationConfig::plugin_settings(std::string_view name) const {
    const auto found = plugins.find(name);
    return found == plugins.end() ? nullptr : &found->second;
}

}  // namespace tavro::config
