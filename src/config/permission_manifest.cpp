/*
 * Turns the framework manifest file and the application's command list into PermissionManifest
 * records, and expands capability references into the permissions they stand for.
 * parse_framework_manifests parses the JSON with duplicate keys refused, checks each entry's keys
 * against the record shapes, reads the entry into a ManifestEntry and builds a manifest from it in
 * three steps. resolve_reference walks a ManifestMap with a ReferenceExpander, which splits a
 * reference at its last colon, finds the manifest and then a default set, a named set or a
 * permission, and follows set members recursively. The ResolvedPermission values it returns point
 * at map keys and map nodes, so the map must outlive them.
 */
#include "config/permission_manifest.h"

#include <utility>

#include "base/json_reader.h"
#include "config/known_fields.h"

namespace tavro::config {
namespace {

// Checked only in expand_reference, that is for the top reference (depth 0) and for members that
// contain a colon; each level of set membership adds one, so such a member reached at depth 9
// fails.
constexpr int kMaxSetNesting = 8;

// The shapes of config/framework-permissions.json.
struct ScopeEntry {
    // Kept as raw JSON values and moved unchanged into the permission's scope_allow and
    // scope_deny.
    std::optional<std::vector<nlohmann::json>> allow;
    std::optional<std::vector<nlohmann::json>> deny;

    // check_known_fields compares an object's keys with the names listed in this table, so a key
    // missing from it is refused as unknown.
    static const json::RecordFields<ScopeEntry>& json_fields() {
        static const json::RecordFields<ScopeEntry> fields{
            "ScopeEntry",
            {
                json::field<&ScopeEntry::allow>("allow"),
                json::field<&ScopeEntry::deny>("deny"),
            }};
        return fields;
    }
};

// A permission outside the allow/deny pair rule; allow and deny are marked UseDefault, for
// permissions that list no commands of their own.
struct ExtraPermissionEntry {
    std::string identifier;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::optional<ScopeEntry> scope;

    static const json::RecordFields<ExtraPermissionEntry>& json_fields() {
        static const json::RecordFields<ExtraPermissionEntry> fields{
            "ExtraPermissionEntry",
            {
                json::field<&ExtraPermissionEntry::identifier>("identifier"),
                json::field<&ExtraPermissionEntry::allow>("allow", json::WhenAbsent::UseDefault),
                json::field<&ExtraPermissionEntry::deny>("deny", json::WhenAbsent::UseDefault),
                json::field<&ExtraPermissionEntry::scope>("scope"),
            }};
        return fields;
    }
};

// One element of the manifest array; the list of default members is read from the JSON key
// "default", the only spelling the field table accepts.
struct ManifestEntry {
    std::string key;
    std::vector<std::string> commands;
    std::vector<ExtraPermissionEntry> permissions;
    std::optional<std::vector<std::string>> default_members;

    static const json::RecordFields<ManifestEntry>& json_fields() {
        static const json::RecordFields<ManifestEntry> fields{
            "ManifestEntry",
            {
                json::field<&ManifestEntry::key>("key"),
                json::field<&ManifestEntry::commands>("commands"),
                json::field<&ManifestEntry::permissions>("permissions",
                                                         json::WhenAbsent::UseDefault),
                json::field<&ManifestEntry::default_members>("default"),
            }};
        return fields;
    }
};

// Refuses unknown keys at three levels: the entry, each extra permission and each permission's
// scope. Values that are not objects or arrays pass here so that from_value reports their type
// afterwards; for example "permissions": 5 passes this check.
Status check_manifest_fields(const nlohmann::json& entry) {
    TAVRO_TRY(check_known_fields<ManifestEntry>(entry));
    if (!entry.is_object() || !entry.contains("permissions")) return {};
    const nlohmann::json& permissions = entry.at("permissions");
    TAVRO_TRY(check_known_fields_of_each<ExtraPermissionEntry>(permissions));
    if (!permissions.is_array()) return {};
    for (const nlohmann::json& permission : permissions) {
        if (permission.is_object() && permission.contains("scope")) {
            TAVRO_TRY(check_known_fields<ScopeEntry>(permission.at("scope")));
        }
    }
    return {};
}

// The identifier is copied before the permission is moved so that the duplicate message can still
// name it; emplace keeps the first permission with that identifier and turns the second into an
// error.
Status insert_permission(PermissionManifest& manifest, Permission permission) {
    std::string identifier = permission.identifier;
    const auto [slot, inserted] = manifest.permissions.emplace(identifier, std::move(permission));
    if (!inserted) return fail("permission `" + identifier + "` is declared twice");
    return {};
}

// A framework manifest from its entry, in three steps:
// 1. one allow/deny pair per command;
// 2. the permissions that do not follow the pair rule;
// 3. the default set, once every permission it may name is in place.
Result<PermissionManifest> build_framework_manifest(ManifestEntry entry) {
    PermissionManifest manifest;
    // 1. One allow/deny pair per command.
    for (const std::string& command : entry.commands) {
        // For the command "save_file" this inserts "allow-save-file" and "deny-save-file". A
        // command listed twice, or two commands that differ only in "_" versus "-", fail as
        // declared twice.
        TAVRO_TRY(insert_permission(
            manifest, {.identifier = permission_identifier(PermissionVerb::Allow, command),
                       .commands_allowed = {command}}));
        TAVRO_TRY(insert_permission(
            manifest, {.identifier = permission_identifier(PermissionVerb::Deny, command),
                       .commands_denied = {command}}));
    }
    // 2. The permissions that do not follow the pair rule (aliases, scope-only permissions).
    for (ExtraPermissionEntry& extra : entry.permissions) {
        // Extras share one identifier space with the generated pairs, so an extra named
        // "allow-close" beside the command "close" is refused as declared twice.
        Permission permission{.identifier = std::move(extra.identifier),
                              .commands_allowed = std::move(extra.allow),
                              .commands_denied = std::move(extra.deny)};
        // Without a scope both scope lists stay empty optionals.
        if (extra.scope) {
            permission.scope_allow = std::move(extra.scope->allow);
            permission.scope_deny = std::move(extra.scope->deny);
        }
        TAVRO_TRY(insert_permission(manifest, std::move(permission)));
    }
    // 3. The default set; its bare members must name permissions of this manifest.
    if (entry.default_members) {
        for (const std::string& member : *entry.default_members) {
            // Members with a colon point at other manifests and are not checked here;
            // resolve_reference reports them when they are expanded.
            const bool qualified = member.find(':') != std::string::npos;
            if (!qualified && !manifest.permissions.contains(member)) {
                return fail("default set names unknown permission `" + member + "`");
            }
        }
        // The default set always takes the identifier "default" and an empty description; a
        // framework manifest built here never has entries in sets.
        manifest.default_set = PermissionSet{.identifier = std::string(kDefaultSetIdentifier),
                                             .description = "",
                                             .members = std::move(*entry.default_members)};
    }
    return manifest;
}

// Both views point into the string given to split_reference and are valid only while it lives.
struct Reference {
    std::string_view manifest_key;
    std::string_view identifier;
};

// The split is at the last colon because manifest keys may hold colons: "core:window:allow-close"
// gives manifest "core:window" and identifier "allow-close", and "allow-save-file" with no colon
// goes to the application manifest.
Reference split_reference(std::string_view reference) {
    const std::size_t colon = reference.rfind(':');
    if (colon == std::string_view::npos) return {kAppManifestKey, reference};
    return {reference.substr(0, colon), reference.substr(colon + 1)};
}

// Expands one top-level reference depth-first and appends to out_ in stored member order.
// Duplicates are kept: a permission reached through two sets appears twice.
class ReferenceExpander {
public:
    ReferenceExpander(const ManifestMap& manifests, std::string_view reference)
        : manifests_(manifests), reference_(reference) {}

    // A manifest key missing from the map is reported as an unknown permission, not as an unknown
    // manifest.
    Status expand_reference(std::string_view reference, int depth) {
        if (depth > kMaxSetNesting) {
            return fail("permission sets nest too deeply at `" + std::string(reference) + "`");
        }
        const Reference parts = split_reference(reference);
        const auto manifest = manifests_.find(parts.manifest_key);
        if (manifest == manifests_.end()) return unknown();
        return expand_identifier(*manifest, parts.identifier, depth);
    }

    // Moves the collected list out; call it once, after expand_reference has succeeded.
    std::vector<ResolvedPermission> take() { return std::move(out_); }

private:
    using Entry = ManifestMap::value_type;

    // The lookup order is "default" (when the manifest has a default set), then a named set, then
    // a permission. So a set shadows a permission with the same identifier, and "default" in a
    // manifest without a default set is looked up as an ordinary permission.
    Status expand_identifier(const Entry& manifest, std::string_view identifier, int depth) {
        const PermissionManifest& m = manifest.second;
        if (identifier == kDefaultSetIdentifier && m.default_set) {
            return expand_set(manifest, *m.default_set, depth);
        }
        if (const auto set = m.sets.find(identifier); set != m.sets.end()) {
            return expand_set(manifest, set->second, depth);
        }
        const auto permission = m.permissions.find(identifier);
        if (permission == m.permissions.end()) return unknown();
        // Stores a view of the map key and a pointer to the map node, not copies of them.
        out_.push_back({manifest.first, &permission->second});
        return {};
    }

    // A bare member stays in this set's manifest and skips the depth check; a member with a colon
    // goes back through expand_reference, which checks the depth and may move to another manifest.
    Status expand_set(const Entry& manifest, const PermissionSet& set, int depth) {
        for (const std::string& member : set.members) {
            if (member.find(':') != std::string::npos) {
                TAVRO_TRY(expand_reference(member, depth + 1));
            } else {
                TAVRO_TRY(expand_identifier(manifest, member, depth + 1));
            }
        }
        return {};
    }

    // Always names the top-level reference, not the inner member that was missing.
    std::unexpected<std::string> unknown() const {
        return fail("unknown permission `" + std::string(reference_) + "`");
    }

    const ManifestMap& manifests_;
    std::string_view reference_;
    std::vector<ResolvedPermission> out_;
};

}  // namespace

// (Allow, "save_file") gives "allow-save-file"; only underscores change, and every other byte,
// case included, passes through as it is.
std::string permission_identifier(PermissionVerb verb, std::string_view command) {
    std::string out = verb == PermissionVerb::Allow ? "allow-" : "deny-";
    for (const char c : command) out += c == '_' ? '-' : c;
    return out;
}

// insert_or_assign means a command listed twice, or two names that map to the same identifier, do
// not fail here: the later one replaces the earlier, whereas the framework path refuses
// duplicates.
PermissionManifest build_app_manifest(std::span<const std::string_view> commands) {
    PermissionManifest manifest;
    for (const std::string_view command : commands) {
        std::string allow = permission_identifier(PermissionVerb::Allow, command);
        std::string deny = permission_identifier(PermissionVerb::Deny, command);
        manifest.permissions.insert_or_assign(
            allow, Permission{.identifier = allow, .commands_allowed = {std::string(command)}});
        manifest.permissions.insert_or_assign(
            deny, Permission{.identifier = deny, .commands_denied = {std::string(command)}});
    }
    return manifest;
}

Result<ManifestMap> parse_framework_manifests(std::string_view json_text) {
    // Refuse rejects an object that repeats a key; the document as a whole must be an array.
    const nlohmann::json document = TAVRO_TRY(json::parse(json_text, json::DuplicateKeys::Refuse));
    if (!document.is_array()) return fail(json::invalid_type(document, "a sequence of manifests"));
    ManifestMap manifests;
    for (const nlohmann::json& element : document) {
        // The label is read before validation so that any error can name the manifest; an entry
        // without a string "key" is reported as manifest `?`.
        const bool named =
            element.is_object() && element.contains("key") && element.at("key").is_string();
        const std::string label = named ? element.at("key").get<std::string>() : std::string("?");
        // The lambda gathers the three steps that can fail, so one with_context call prefixes any
        // of their errors with the manifest's label.
        auto manifest = [&]() -> Result<PermissionManifest> {
            TAVRO_TRY(check_manifest_fields(element));
            ManifestEntry entry = TAVRO_TRY(json::from_value<ManifestEntry>(element));
            return build_framework_manifest(std::move(entry));
        }();
        if (!manifest) return fail(with_context("manifest `" + label + "`", manifest.error()));
        // Checked only after a successful build; this key belongs to the manifest that
        // build_app_manifest makes.
        if (label == kAppManifestKey) {
            return fail("manifest key `" + label + "` is the application's");
        }
        // emplace keeps the first manifest under a key, and a second one with the same key is
        // refused.
        if (!manifests.emplace(label, std::move(*manifest)).second) {
            return fail("manifest `" + label + "` is declared twice");
        }
    }
    return manifests;
}

// ("__app-acl__", "save_file") gives "save_file", ("core:window", "close") gives
// "plugin:window|close", and ("deep-link", "open") gives "plugin:deep-link|open". Only one leading
// "core:" is removed.
std::string command_key(std::string_view manifest_key, std::string_view command) {
    if (manifest_key == kAppManifestKey) return std::string(command);
    std::string_view plugin = manifest_key;
    if (plugin.starts_with("core:")) plugin.remove_prefix(5);
    std::string key = "plugin:";
    key.append(plugin).append("|").append(command);
    return key;
}

// Each call uses a fresh expander; on failure the partial list is dropped and only the error is
// returned.
Result<std::vector<ResolvedPermission>> resolve_reference(const ManifestMap& manifests,
                                                          std::string_view reference) {
    ReferenceExpander expander(manifests, reference);
    TAVRO_TRY(expander.expand_reference(reference, 0));
    return expander.take();
}

}  // namespace tavro::config
