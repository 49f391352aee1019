/*
 * Reads one capability JSON file into a Capability. `parse` refuses duplicate keys, checks the
 * document and its "remote" object for unknown fields, and reads the fields into the private
 * CapabilityEntry record. It then moves them out and appends one "allow" permission for every
 * command-table row that the "applicationCommands" setting grants. That setting is not stored in
 * the result; it is expanded into those references.
 */
#include "config/capability.h"

#include <utility>

#include "base/json_reader.h"
#include "config/known_fields.h"
#include "config/permission_manifest.h"

namespace tavro::config {
namespace {

enum class ApplicationCommands { None, All, DocumentWindows };

// Only the three exact, case-sensitive strings are accepted; any other text, and any value that is
// not a string, fails with the expected list.
Result<ApplicationCommands> read_application_commands(const nlohmann::json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text == "all") return ApplicationCommands::All;
        if (text == "documentWindows") return ApplicationCommands::DocumentWindows;
        if (text == "none") return ApplicationCommands::None;
    }
    return fail(json::invalid_value(value, "all, documentWindows or none"));
}

struct RemoteEntry {
    std::vector<std::string> urls;

    static const json::RecordFields<RemoteEntry>& json_fields() {
        static const json::RecordFields<RemoteEntry> fields{
            "RemoteEntry",
            {
                json::field<&RemoteEntry::urls>("urls"),
            }};
        return fields;
    }
};

struct CapabilityEntry {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    bool local = true;
    std::optional<RemoteEntry> remote;
    ApplicationCommands application_commands = ApplicationCommands::None;
    std::vector<std::string> permissions;

    static const json::RecordFields<CapabilityEntry>& json_fields() {
        static const json::RecordFields<CapabilityEntry> fields{
            "Capability",
            {
                json::field<&CapabilityEntry::identifier>("identifier"),
                json::field<&CapabilityEntry::windows>("windows"),
                json::field<&CapabilityEntry::webviews>("webviews", json::WhenAbsent::UseDefault),
                json::field<&CapabilityEntry::local>("local", json::WhenAbsent::UseDefault),
                json::field<&CapabilityEntry::remote>("remote"),
                json::field<&CapabilityEntry::application_commands, &read_application_commands>(
                    "applicationCommands", json::WhenAbsent::UseDefault),
                json::field<&CapabilityEntry::permissions>("permissions"),
            }};
        return fields;
    }
};

// All grants every row, documentWindows only rows whose window column is MainAndDocs, and None no
// row. The return after the switch is reached only by a value outside the enum.
bool grants(ApplicationCommands which, const CommandRow& command) {
    switch (which) {
        case ApplicationCommands::None:
            return false;
        case ApplicationCommands::All:
            return true;
        case ApplicationCommands::DocumentWindows:
            return command.windows == WindowAccess::MainAndDocs;
    }
    return false;
}

}  // namespace

Result<Capability> Capability::parse(std::string_view json_text,
                                     std::span<const CommandRow> commands) {
    const nlohmann::json document = TAVRO_TRY(json::parse(json_text, json::DuplicateKeys::Refuse));
    // The "remote" object's fields are checked against RemoteEntry's list separately. The guard
    // reads "remote" only from an object document that has that key.
    TAVRO_TRY(check_known_fields<CapabilityEntry>(document));
    if (document.is_object() && document.contains("remote")) {
        TAVRO_TRY(check_known_fields<RemoteEntry>(document.at("remote")));
    }
    CapabilityEntry entry = TAVRO_TRY(json::from_value<CapabilityEntry>(document));

    Capability capability{
        .identifier = std::move(entry.identifier),
        .windows = std::move(entry.windows),
        .webviews = std::move(entry.webviews),
        .local = entry.local,
        .remote_urls = entry.remote ? std::move(entry.remote->urls) : std::vector<std::string>{},
        .permissions = std::move(entry.permissions)};
    // Table references come after the file's own, in table order, and nothing is deduplicated. A
    // row the file already allows by name appears twice. With "documentWindows" and three rows of
    // which one is MainAndDocs, exactly one reference is added.
    for (const CommandRow& command : commands) {
        if (grants(entry.application_commands, command)) {
            capability.permissions.push_back(
                permission_identifier(PermissionVerb::Allow, command.name));
        }
    }
    return capability;
}

}  // namespace tavro::config
