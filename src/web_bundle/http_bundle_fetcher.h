// The update check's fetcher over the program's shared HTTP client (net/http_client.h).
//
// It keeps the contract of bundle_fetcher.h with the client's own means: no cookie jar and no
// header of its own; each request's body limit is its cap, which the client counts on the bytes as
// they arrive (and an answer that announces more than the cap is refused before any of its body is
// read). Redirects are followed here, not by the client, so that `max_redirects`, the http/https
// rule for every target and one clock over all hops (`total_timeout` from the first request to the
// end of the last body) hold as the contract states, and every text names the requested URL.
//
// A fetcher is used by one check at a time; its client's transfers run on the transfer engine of the
// runtime that awaits them.
#pragma once

#include <memory>

#include "base/errors.h"
#include "update_source/bundle_fetcher.h"

namespace tavro::net {
class TransferTweak;
}  // namespace tavro::net

namespace tavro::web_bundle {

// A fetcher on a new client with these options. `tweak` changes every transfer of that client;
// the product passes none (tests reach local servers with one). Fails with the client's text.
[[nodiscard]] Result<std::unique_ptr<update_source::BundleFetcher>> make_http_bundle_fetcher(
    const update_source::FetcherOptions& options,
    std::shared_ptr<const net::TransferTweak> tweak = {});

// The factory the assembly gives the update check.
[[nodiscard]] update_source::BundleFetcherFactory http_bundle_fetcher_factory(
    std::shared_ptr<const net::TransferTweak> tweak = {});

}  // namespace tavro::web_bundle
