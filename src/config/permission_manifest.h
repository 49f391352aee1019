// Permission manifests: the vocabulary from which the window capabilities pick what each window may
// call.
//
// A manifest belongs to one group of commands: the application's own 47 commands ("__app-acl__") or
// one command module or plugin of the runtime ("core:window", "deep-link", ...). It offers
// permissions that each allow or deny named commands of its group, and a default set that stands
// for the group's usual permissions. The framework manifests are read from
// config/framework-permissions.json; the application manifest is generated from the command table,
// so a command exists in one place only.
//
// References. A capability names a permission or a set as "{manifest}:{identifier}" (the manifest
// key may itself hold colons: "core:window:allow-close"), or by the bare identifier for the
// application manifest ("allow-save-file"). The identifier "default" names the manifest's default
// set. Inside a set, a member with a colon is such a qualified reference; a bare member names a
// permission of the set's own manifest.
//
// Everything here is built on the context thread at start-up and only read afterwards; the records
// are plain values. Building fails with a message naming the manifest and the offending entry.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace tavro::config {

inline constexpr std::string_view kAppManifestKey = "__app-acl__";
inline constexpr std::string_view kDefaultSetIdentifier = "default";

struct Permission {
    std::string identifier;
    std::optional<std::string> description{};
    std::vector<std::string> commands_allowed{};
    std::vector<std::string> commands_denied{};
    std::optional<std::vector<nlohmann::json>> scope_allow{};
    std::optional<std::vector<nlohmann::json>> scope_deny{};
    // Room for platform restrictions and a format version; no permission of ours sets them.
    std::optional<std::vector<std::string>> platforms{};
    std::optional<std::uint64_t> version{};
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    // In stored order, which is the order of expansion.
    std::vector<std::string> members;
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::optional<nlohmann::json> global_scope_schema;
    std::map<std::string, Permission, std::less<>> permissions;
    // Further named sets; the default set lives in `default_set`, never here.
    std::map<std::string, PermissionSet, std::less<>> sets;
};

// Ordered by the bytes of the keys: "__app-acl__" sorts before every framework key.
using ManifestMap = std::map<std::string, PermissionManifest, std::less<>>;

enum class PermissionVerb { Allow, Deny };

// "allow-" or "deny-" followed by the command name with every "_" turned into "-".
[[nodiscard]] std::string permission_identifier(PermissionVerb verb, std::string_view command);

// The application's manifest: for each command an "allow-" and a "deny-" permission of that one
// command; no default set, no sets, no scopes.
[[nodiscard]] PermissionManifest build_app_manifest(std::span<const std::string_view> commands);

// Reads config/framework-permissions.json: an array of manifests, each with its "key", its
// "commands" (one allow/deny pair each), optional extra "permissions" and an optional "default"
// set.
[[nodiscard]] Result<ManifestMap> parse_framework_manifests(std::string_view json_text);

// The key under which a page calls `command` of the manifest `manifest_key`: the bare name for the
// application manifest, else "plugin:{name}|{command}" with "core:" dropped from the name.
[[nodiscard]] std::string command_key(std::string_view manifest_key, std::string_view command);

// One permission that a reference stands for, with the manifest it belongs to.
struct ResolvedPermission {
    std::string_view manifest_key;
    const Permission* permission = nullptr;
};

// Expands a reference into its permissions, sets expanded member by member in stored order. Fails
// with "unknown permission `{reference}`" for a name that no manifest holds.
[[nodiscard]] Result<std::vector<ResolvedPermission>> resolve_reference(
    const ManifestMap& manifests, std::string_view reference);

}  // namespace tavro::config
