// The resolved command authority: for every command key a page may call, the grants that say from
// which windows and pages it may be called; and the check that every page call passes before it
// reaches the dispatcher or a plugin.
//
// Built once from the permission manifests and the capabilities (`create`), on the context thread
// at start-up, and immutable afterwards: `resolve` and `check_call` are pure reads, safe from any
// thread at the same time without a lock. Patterns are compiled at build time, never per call; a
// check costs one map lookup and a scan of the few grants of that key.
//
// Errors: `create` fails when a capability names a permission that no manifest holds or a pattern
// that does not compile (start-up then stops). A refused call answers "Command {} not allowed by
// ACL" with the command key in place of {}; nothing else changes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "config/capability.h"
#include "config/glob_pattern.h"
#include "config/permission_manifest.h"

namespace tavro::config {

// The origin the application serves its own pages from; only such pages count as local.
inline constexpr std::string_view kLocalOrigin = "app://localhost";

// Where the calling page comes from.
class PageOrigin {
public:
    // None: the calling document has no origin to judge (an opaque one, which the bridge sends as
    // an empty address); no grant matches it.
    enum class Kind { Local, Remote, None };

    // None for the empty address. Local exactly when the URL's scheme is "app" and its host
    // "localhost", with no port and no credentials; every other URL, and text that is no URL at
    // all, is remote.
    [[nodiscard]] static PageOrigin from_page_url(std::string_view url);
    [[nodiscard]] static PageOrigin local() {
        return PageOrigin(Kind::Local, std::string(kLocalOrigin));
    }

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& url() const { return url_; }

private:
    PageOrigin(Kind kind, std::string url) : kind_(kind), url_(std::move(url)) {}

    Kind kind_;
    std::string url_;
};

struct CommandGrant {
    enum class Context { Local, Remote };
    Context context = Context::Local;
    // For Context::Remote: the URL pattern that the page URL must match.
    std::optional<GlobPattern> remote_url{};
    std::vector<GlobPattern> windows{};
    std::vector<GlobPattern> webviews{};
    std::optional<std::uint64_t> scope_id{};
};

using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

class CommandAuthority {
public:
    // Resolves every capability's references into grants, one grant per command per permission
    // (a command reached twice has two grants; nothing is merged), and keeps the manifests.
    [[nodiscard]] static Result<CommandAuthority> create(ManifestMap manifests,
                                                         std::span<const Capability> capabilities);

    // The check of one call. Allowed when a grant of the key matches the page's origin and either a
    // webview pattern matches `webview_label` or a window pattern matches `window_label`, and no
    // denying grant matches the same way.
    [[nodiscard]] Status resolve(std::string_view command_key, std::string_view window_label,
                                 std::string_view webview_label, const PageOrigin& origin) const;

    [[nodiscard]] const ManifestMap& manifests() const { return manifests_; }
    [[nodiscard]] const GrantMap& allowed_commands() const { return allowed_; }
    [[nodiscard]] const GrantMap& denied_commands() const { return denied_; }
    // True: application commands pass the same check as plugin commands.
    [[nodiscard]] bool application_commands_guarded() const {
        return application_commands_guarded_;
    }

private:
    CommandAuthority() = default;

    Status add_capability(const Capability& capability);

    ManifestMap manifests_;
    GrantMap allowed_;
    GrantMap denied_;
    bool application_commands_guarded_ = true;
};

// The hook for the command road: what a page call carries, checked before anything acts on it.
[[nodiscard]] Status check_call(const CommandAuthority& authority, std::string_view command_key,
                                std::string_view window_label, std::string_view webview_label,
                                std::string_view page_url);

}  // namespace tavro::config
