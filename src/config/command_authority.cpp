#include "config/command_authority.h"

#include <algorithm>
#include <utility>

#include "base/url.h"
#include "runtime/command_texts.h"

namespace tavro::config {
namespace {

Result<std::vector<GlobPattern>> compile_all(const std::vector<std::string>& patterns) {
    std::vector<GlobPattern> out;
    out.reserve(patterns.size());
    for (const std::string& pattern : patterns)
        out.push_back(TAVRO_TRY(GlobPattern::compile(pattern)));
    return out;
}

// The grants one capability contributes for each command it reaches, all alike but for the key.
Result<std::vector<CommandGrant>> grant_templates(const Capability& capability) {
    const std::vector<GlobPattern> windows = TAVRO_TRY(compile_all(capability.windows));
    const std::vector<GlobPattern> webviews = TAVRO_TRY(compile_all(capability.webviews));
    std::vector<CommandGrant> grants;
    if (capability.local) {
        grants.push_back(
            {.context = CommandGrant::Context::Local, .windows = windows, .webviews = webviews});
    }
    for (const std::string& url : capability.remote_urls) {
        grants.push_back({.context = CommandGrant::Context::Remote,
                          .remote_url = TAVRO_TRY(GlobPattern::compile(url)),
                          .windows = windows,
                          .webviews = webviews});
    }
    return grants;
}

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
    return std::ranges::any_of(patterns, [&](const GlobPattern& p) { return p.matches(label); });
}

bool grant_matches(const CommandGrant& grant, std::string_view window_label,
                   std::string_view webview_label, const PageOrigin& origin) {
    // The context: a local grant only for the application's own pages, a remote one only for a
    // page whose URL matches its pattern.
    const bool context_matches = grant.context == CommandGrant::Context::Local
                                     ? origin.kind() == PageOrigin::Kind::Local
                                     : origin.kind() == PageOrigin::Kind::Remote &&
                                           grant.remote_url &&
                                           grant.remote_url->matches(origin.url());
    if (!context_matches) return false;
    // Then the caller: its webview or its window.
    return any_matches(grant.webviews, webview_label) || any_matches(grant.windows, window_label);
}

bool any_grant_matches(const GrantMap& map, std::string_view key, std::string_view window_label,
                       std::string_view webview_label, const PageOrigin& origin) {
    const auto entry = map.find(key);
    if (entry == map.end()) return false;
    return std::ranges::any_of(entry->second, [&](const CommandGrant& grant) {
        return grant_matches(grant, window_label, webview_label, origin);
    });
}

}  // namespace

PageOrigin PageOrigin::from_page_url(std::string_view url) {
    // A remote pattern such as "*" would match the empty text: it must never get that far.
    if (url.empty()) return PageOrigin(Kind::None, std::string());
    const Result<Url> parsed = Url::parse(url);
    if (parsed && parsed->scheme() == "app" && parsed->hostname() == "localhost" &&
        !parsed->port() && !parsed->has_credentials()) {
        return local();
    }
    return PageOrigin(Kind::Remote, std::string(url));
}

Result<CommandAuthority> CommandAuthority::create(ManifestMap manifests,
                                                  std::span<const Capability> capabilities) {
    CommandAuthority authority;
    authority.manifests_ = std::move(manifests);
    for (const Capability& capability : capabilities) {
        const Status added = authority.add_capability(capability);
        if (!added) {
            return fail(with_context("capability `" + capability.identifier + "`", added.error()));
        }
    }
    return authority;
}

Status CommandAuthority::add_capability(const Capability& capability) {
    const std::vector<CommandGrant> templates = TAVRO_TRY(grant_templates(capability));
    // The references in order; a set stands for the permissions it expands to.
    for (const std::string& reference : capability.permissions) {
        const std::vector<ResolvedPermission> permissions =
            TAVRO_TRY(resolve_reference(manifests_, reference));
        // One grant per command of each permission's allow list, and of its deny list. Nothing is
        // merged: a command reached through two permissions has two grants.
        for (const ResolvedPermission& resolved : permissions) {
            for (const std::string& command : resolved.permission->commands_allowed) {
                auto& grants = allowed_[command_key(resolved.manifest_key, command)];
                grants.insert(grants.end(), templates.begin(), templates.end());
            }
            for (const std::string& command : resolved.permission->commands_denied) {
                auto& grants = denied_[command_key(resolved.manifest_key, command)];
                grants.insert(grants.end(), templates.begin(), templates.end());
            }
        }
    }
    return {};
}

Status CommandAuthority::resolve(std::string_view command_key, std::string_view window_label,
                                 std::string_view webview_label, const PageOrigin& origin) const {
    if (!application_commands_guarded_ && !command_key.starts_with("plugin:")) return {};
    // A matching deny wins over any allow.
    if (any_grant_matches(denied_, command_key, window_label, webview_label, origin)) {
        return fail(command_texts::not_allowed(command_key));
    }
    // Otherwise some allowing grant must match.
    if (!any_grant_matches(allowed_, command_key, window_label, webview_label, origin)) {
        return fail(command_texts::not_allowed(command_key));
    }
    return {};
}

Status check_call(const CommandAuthority& authority, std::string_view command_key,
                  std::string_view window_label, std::string_view webview_label,
                  std::string_view page_url) {
    return authority.resolve(command_key, window_label, webview_label,
                             PageOrigin::from_page_url(page_url));
}

}  // namespace tavro::config
