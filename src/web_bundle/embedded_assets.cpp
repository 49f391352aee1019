/*
 * Answers requests for the embedded front end from an asset table. `resolve` looks up the raw
 * path, guesses the MIME type from the bytes and key, and gives a page the configured policy
 * extended with the hashes the table records for it.
 */
#include "web_bundle/embedded_assets.h"

#include <vector>

#include "web_bundle/mime_type.h"
#include "web_bundle/script_policy.h"

namespace tavro::web_bundle {

namespace {

// The configured policy with the recorded hashes of the page under `key`.
std::string page_policy(const config::AssetTable& table, std::string_view key,
                        const std::string& policy) {
    std::vector<std::string> scripts;
    std::vector<std::string> styles;
    for (const config::HashEntry& entry : table.hashes(key)) {
        // A hash marked Style goes to the style list; every other kind counts as a script.
        auto& list = entry.kind == config::HashKind::Style ? styles : scripts;
        list.emplace_back(entry.text);
    }
    // Script hashes extend script-src first; the style hashes then extend the kStyleSrc directive
    // of that result.
    return extend_directive(extend_script_src(policy, scripts), kStyleSrc, styles);
}

}  // namespace

Result<EmbeddedAsset> AssetTableAssets::resolve(std::string_view request_path,
                                                const std::optional<std::string>& policy) const {
    auto resolved = table_.resolve(request_path);
    if (!resolved) return fail("asset not found");
    EmbeddedAsset asset;
    asset.mime_type = std::string(guess_mime_type(resolved->bytes, resolved->key));
    // Without a configured policy, or for a key not ending in ".html", the asset carries no
    // policy.
    if (policy && is_page_name(resolved->key)) {
        asset.content_security_policy = page_policy(table_, resolved->key, *policy);
    }
    // The bytes move only after the type guess has read them.
    asset.bytes = std::move(resolved->bytes);
    return asset;
}

}  // namespace tavro::web_bundle
