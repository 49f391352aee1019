// The permission manifests of the start-up context: the application's, generated from the command
// table, and the framework's, read from the compiled-in file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/application_context.h"
#include "config/permission_manifest.h"

namespace tavro::config {
namespace {

// The context is built on the first call and kept for the rest of the test binary, so every test
// reads the same manifests. A failed build is reported with its error message before value() is
// taken.
const ManifestMap& manifests() {
    static const ApplicationContext context = [] {
        auto built = generated_context();
        EXPECT_TRUE(built) << built.error();
        return std::move(built).value();
    }();
    return context.authority.manifests();
}

// Collects keys in the map's own iteration order, so the next test's byte-order expectation is
// really a check on how ManifestMap iterates.
std::vector<std::string> keys_of(const ManifestMap& map) {
    std::vector<std::string> keys;
    for (const auto& [key, manifest] : map) keys.push_back(key);
    return keys;
}

// These are the application's manifest plus the sixteen framework ones listed in the next test.
// "__app-acl__" comes first because '_' sorts below lowercase letters. "core" precedes "core:app"
// because a prefix sorts before its extensions.
TEST(PermissionManifests, SeventeenKeysInByteOrder) {
    EXPECT_EQ(keys_of(manifests()),
              (std::vector<std::string>{
                  "__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu",
                  "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                  "deep-link", "dialog", "notification", "opener", "updater", "window-state"}));
}

// Every framework manifest has a default set named "default" with an empty description. None has
// other named sets or a global scope schema. "core" declares no permissions of its own, only a
// default set of nine members.
TEST(PermissionManifests, CountsOfEachManifest) {
    struct Row {
        std::string key;
        std::size_t permissions;
        std::size_t default_members;
    };
    const Row rows[] = {
        {"core", 0, 9},           {"core:app", 30, 8},   {"core:event", 8, 4},
        {"core:image", 10, 5},    {"core:menu", 44, 22}, {"core:path", 16, 8},
        {"core:resources", 2, 1}, {"core:tray", 24, 12}, {"core:webview", 36, 4},
        {"core:window", 156, 28}, {"deep-link", 8, 1},   {"dialog", 10, 3},
        {"notification", 32, 16}, {"opener", 7, 3},      {"updater", 8, 4},
        {"window-state", 6, 3},
    };
    // Sums only the sixteen framework manifests, since the application's manifest has no row here.
    std::size_t total = 0;
    for (const Row& row : rows) {
        const PermissionManifest& m = manifests().at(row.key);
        EXPECT_EQ(m.permissions.size(), row.permissions) << row.key;
        // ASSERT so the dereferences of default_set below never reach an empty one.
        ASSERT_TRUE(m.default_set) << row.key;
        EXPECT_EQ(m.default_set->identifier, "default");
        EXPECT_EQ(m.default_set->description, "");
        EXPECT_EQ(m.default_set->members.size(), row.default_members) << row.key;
        EXPECT_TRUE(m.sets.empty()) << row.key;
        EXPECT_FALSE(m.global_scope_schema) << row.key;
        total += m.permissions.size();
    }
    EXPECT_EQ(total, 397u);
}

// Walks every manifest, the application's included. Each permission's map key equals its own
// identifier, and none carries a description, deny scope, platform list or version. Exactly one
// permission in the whole map carries an allow scope, the opener one checked further down.
TEST(PermissionManifests, EveryPermissionIsPlain) {
    std::size_t scoped = 0;
    for (const auto& [key, manifest] : manifests()) {
        for (const auto& [identifier, permission] : manifest.permissions) {
            EXPECT_EQ(identifier, permission.identifier) << key;
            EXPECT_FALSE(permission.description) << key << " " << identifier;
            EXPECT_FALSE(permission.scope_deny) << key << " " << identifier;
            EXPECT_FALSE(permission.platforms) << key << " " << identifier;
            EXPECT_FALSE(permission.version) << key << " " << identifier;
            scoped += permission.scope_allow ? 1 : 0;
        }
    }
    EXPECT_EQ(scoped, 1u);
}

// The application's manifest holds two permissions for each of the 47 rows of
// commands::command_table, giving 94. It has no default set, which is why "__app-acl__:default" is
// refused as unknown further down.
TEST(PermissionManifests, ApplicationManifestHasAnAllowAndADenyPerCommand) {
    const PermissionManifest& app = manifests().at("__app-acl__");
    EXPECT_EQ(app.permissions.size(), 94u);
    EXPECT_FALSE(app.default_set);
    EXPECT_TRUE(app.sets.empty());
    std::size_t index = 0;
    for (const auto& [identifier, permission] : app.permissions) {
        // The 47 "allow-" ones first, then the 47 "deny-" ones, each in command order.
        const CommandRow& command = commands::command_table[index % 47];
        const bool allow = index < 47;
        // permission_identifier joins the verb prefix to the command name with underscores turned
        // into hyphens, as the spot checks below show.
        EXPECT_EQ(identifier,
                  permission_identifier(allow ? PermissionVerb::Allow : PermissionVerb::Deny,
                                        command.name));
        // An allow permission names its one command only in commands_allowed, and a deny
        // permission only in commands_denied.
        EXPECT_EQ(permission.commands_allowed,
                  allow ? std::vector<std::string>{std::string(command.name)}
                        : std::vector<std::string>{});
        EXPECT_EQ(permission.commands_denied,
                  allow ? std::vector<std::string>{}
                        : std::vector<std::string>{std::string(command.name)});
        ++index;
    }
    // Command names keep their underscores inside the command lists, while identifiers use
    // hyphens, so the underscore form of an identifier is not a key.
    EXPECT_EQ(app.permissions.at("allow-clear-session").commands_allowed,
              std::vector<std::string>{"clear_session"});
    EXPECT_EQ(app.permissions.at("deny-dk-passkey-prf-supported").commands_denied,
              std::vector<std::string>{"dk_passkey_prf_supported"});
    EXPECT_EQ(app.permissions.at("allow-dk-store-get").commands_allowed,
              std::vector<std::string>{"dk_store_get"});
    EXPECT_FALSE(app.permissions.contains("allow-dk_store_get"));
}

// The three dialog aliases all grant or deny the same "message" command. The default set names
// "allow-message" but neither of the other aliases, and keeps its declared order, with
// "allow-save" before "allow-open".
TEST(PermissionManifests, DialogAliasesAllowMessage) {
    const PermissionManifest& dialog = manifests().at("dialog");
    for (std::string_view id : {"allow-ask", "allow-confirm", "allow-message"}) {
        EXPECT_EQ(dialog.permissions.at(std::string(id)).commands_allowed,
                  std::vector<std::string>{"message"});
    }
    for (std::string_view id : {"deny-ask", "deny-confirm", "deny-message"}) {
        EXPECT_EQ(dialog.permissions.at(std::string(id)).commands_denied,
                  std::vector<std::string>{"message"});
    }
    EXPECT_EQ(dialog.default_set->members,
              (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));
}

// "allow-default-urls" allows and denies no command and has no deny twin. It only carries an allow
// scope of four URL patterns, the one scoped permission counted in EveryPermissionIsPlain.
TEST(PermissionManifests, OpenerDefaultUrlsCarriesTheOnlyScope) {
    const PermissionManifest& opener = manifests().at("opener");
    EXPECT_FALSE(opener.permissions.contains("deny-default-urls"));
    const Permission& urls = opener.permissions.at("allow-default-urls");
    EXPECT_TRUE(urls.commands_allowed.empty());
    EXPECT_TRUE(urls.commands_denied.empty());
    ASSERT_TRUE(urls.scope_allow);
    // Dumping the scope as JSON compares its whole structure and element order in one string.
    EXPECT_EQ(nlohmann::json(*urls.scope_allow).dump(),
              R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
    // Iteration lists every "allow-" identifier before any "deny-" one because the map is ordered
    // by identifier.
    std::vector<std::string> identifiers;
    for (const auto& [identifier, permission] : opener.permissions)
        identifiers.push_back(identifier);
    EXPECT_EQ(identifiers,
              (std::vector<std::string>{"allow-default-urls", "allow-open-path", "allow-open-url",
                                        "allow-reveal-item-in-dir", "deny-open-path",
                                        "deny-open-url", "deny-reveal-item-in-dir"}));
}

// Default set members stay in stored order rather than being sorted. "core:window" declares
// "allow-close" and "allow-start-dragging" as permissions but leaves both out of its default set.
TEST(PermissionManifests, DefaultSetsKeepTheirStoredOrder) {
    EXPECT_EQ(manifests().at("core:path").default_set->members.front(), "allow-resolve-directory");
    EXPECT_EQ(manifests().at("core").default_set->members,
              (std::vector<std::string>{
                  "core:path:default", "core:event:default", "core:window:default",
                  "core:webview:default", "core:app:default", "core:image:default",
                  "core:resources:default", "core:menu:default", "core:tray:default"}));
    const auto& window_default = manifests().at("core:window").default_set->members;
    EXPECT_EQ(std::ranges::count(window_default, "allow-close"), 0);
    EXPECT_EQ(std::ranges::count(window_default, "allow-start-dragging"), 0);
    EXPECT_TRUE(manifests().at("core:window").permissions.contains("allow-close"));
    EXPECT_TRUE(manifests().at("core:window").permissions.contains("allow-start-dragging"));
}

// Resolving "core:default" expands nested default sets into their permissions, following the order
// of the "core" default set. The 92 is the sum of the member counts of the nine defaults it names:
// 8+4+28+4+8+5+1+22+12. Each resulting permission allows exactly one command and denies none.
TEST(ResolveReference, CoreDefaultStandsForNinetyTwoAllowPermissions) {
    const auto resolved = resolve_reference(manifests(), "core:default");
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(resolved->size(), 92u);
    for (const ResolvedPermission& p : *resolved) {
        EXPECT_EQ(p.permission->commands_allowed.size(), 1u);
        EXPECT_TRUE(p.permission->commands_denied.empty());
    }
    EXPECT_EQ(resolved->front().manifest_key, "core:path");
    EXPECT_EQ(resolved->front().permission->identifier, "allow-resolve-directory");
    EXPECT_EQ(resolved->back().manifest_key, "core:tray");
}

// A reference is either "manifest:identifier" or a bare identifier looked up in the application's
// manifest. An unknown identifier, a misspelt or miscased manifest key, a missing default set, an
// empty identifier after the colon and the empty string all give the same message quoting the
// input.
TEST(ResolveReference, FindsPermissionsAndRefusesUnknownNames) {
    const auto close = resolve_reference(manifests(), "core:window:allow-close");
    ASSERT_TRUE(close) << close.error();
    ASSERT_EQ(close->size(), 1u);
    EXPECT_EQ(close->front().manifest_key, "core:window");
    const auto app = resolve_reference(manifests(), "allow-save-file");
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ(app->front().manifest_key, "__app-acl__");
    for (std::string_view unknown :
         {"core:window:allow-fly", "core:windows:allow-close", "allow-fly", "__app-acl__:default",
          "Core:default", "core:path:", ""}) {
        const auto resolved = resolve_reference(manifests(), unknown);
        ASSERT_FALSE(resolved) << unknown;
        EXPECT_EQ(resolved.error(), "unknown permission `" + std::string(unknown) + "`");
    }
}

// An application command keeps its bare name. A framework command is prefixed with "plugin:", the
// manifest key without its "core:" part, and a pipe.
TEST(CommandKey, FormsOfTheKeys) {
    EXPECT_EQ(command_key("__app-acl__", "clear_session"), "clear_session");
    EXPECT_EQ(command_key("core:window", "start_dragging"), "plugin:window|start_dragging");
    EXPECT_EQ(command_key("deep-link", "get_current"), "plugin:deep-link|get_current");
}

// Each case checks only that the error contains its fragment. The "permission twice" case declares
// "allow-a" explicitly beside command "a", which the parser already turns into that identifier. A
// default member must name a declared permission, and the application's key may not be used by a
// framework manifest.
TEST(FrameworkManifests, RefusesBrokenFiles) {
    struct Case {
        std::string name;
        std::string text;
        std::string error_part;
    };
    const Case cases[] = {
        {"not an array", R"({"key":"x"})", "invalid type: map"},
        {"unknown default member", R"([{"key":"x","commands":["a"],"default":["allow-b"]}])",
         "manifest `x`: default set names unknown permission `allow-b`"},
        {"misspelt key", R"([{"key":"x","commands":[],"defaults":[]}])",
         "unknown field `defaults`"},
        {"permission twice",
         R"([{"key":"x","commands":["a"],"permissions":[{"identifier":"allow-a"}]}])",
         "permission `allow-a` is declared twice"},
        {"manifest twice", R"([{"key":"x","commands":[]},{"key":"x","commands":[]}])",
         "declared twice"},
        {"application key", R"([{"key":"__app-acl__","commands":[]}])", "is the application's"},
        {"misspelt scope",
         R"([{"key":"x","commands":[],"permissions":[{"identifier":"s","scope":{"alow":[]}}]}])",
         "unknown field `alow`"},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_framework_manifests(c.text);
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_NE(parsed.error().find(c.error_part), std::string::npos)
            << c.name << ": " << parsed.error();
    }
}

// Two manifests whose default sets name each other. Parsing accepts the loop, and resolution stops
// at a nesting limit with an error instead of recursing without end.
TEST(ResolveReference, CyclicSetsFailInsteadOfRecursingForever) {
    const auto parsed = parse_framework_manifests(
        R"([{"key":"a","commands":[],"default":["b:default"]},{"key":"b","commands":[],"default":["a:default"]}])");
    ASSERT_TRUE(parsed) << parsed.error();
    const auto resolved = resolve_reference(*parsed, "a:default");
    ASSERT_FALSE(resolved);
    EXPECT_NE(resolved.error().find("nest too deeply"), std::string::npos) << resolved.error();
}

}  // namespace
}  // namespace tavro::config
