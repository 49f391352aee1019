// The embedded front end behind the bundle server: the asset table's resolution of a request path,
// the MIME-type guess, and for an HTML page the policy header with the table's recorded hashes.
//
// For a page, the configured policy gets the table-wide script hashes and the page's inline-script
// hashes added to "script-src", and any style hashes to "style-src". A page is a file whose name
// ends in ".html" (`is_page_name`), whatever its bytes look like.
//
// Immutable; any thread at once. `resolve` fails with "asset not found" when no candidate key of
// the path is in the table or its bytes do not decompress.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/assets/asset_table.h"
#include "web_bundle/bundle_server.h"

namespace tavro::web_bundle {

class AssetTableAssets final : public EmbeddedAssets {
public:
    explicit AssetTableAssets(config::AssetTable table) : table_(table) {}

    [[nodiscard]] Result<EmbeddedAsset> resolve(
        std::string_view request_path, const std::optional<std::string>& policy) const override;

private:
    config::AssetTable table_;
};

}  // namespace tavro::web_bundle
