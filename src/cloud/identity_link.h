// What the byte bridge needs of the identity service's client, which the identity subsystem owns.
//
// The identity subsystem sits above the cloud connection (its session commands drive
// `CloudService`), so the bridge cannot name its types. It names this interface instead: the
// identity subsystem implements it and registers its state under it (`App::manage<IdentityLink>`),
// next to its own `IdentityState`. While nothing is registered, an identity-target request answers
// the command road's missing-state text for the argument `identity`; API-target requests never
// need it.
//
// Thread-safety: implementations are called from tasks on the asynchronous runtime, concurrently.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/url.h"
#include "net/http_client.h"
#include "runtime/app.h"
#include "runtime/awaitable.h"

namespace tavro::cloud {

// The identity client as the bridge uses it. Built whole, never changed but for its jar's content.
struct IdentityEndpoint {
    Url origin_url;            // the identity service's https origin, path "/"
    std::string origin_ascii;  // its ASCII serialisation, no trailing "/": the Origin header
    // Follows no redirects; its jar holds the identity cookies.
    std::shared_ptr<net::HttpClient> client;
};

class IdentityLink {
public:
    virtual ~IdentityLink() = default;

    // The current identity client; on the first call of the process its stored cookies are loaded
    // into its jar first. Never fails.
    [[nodiscard]] virtual Awaitable<std::shared_ptr<const IdentityEndpoint>> load_identity_session(
        AppHandle app) = 0;

    // Stores the client's cookies again when `identity_cookie_header` of it differs from `before`.
    // Never fails; its own failures stay silent.
    [[nodiscard]] virtual Awaitable<void> save_identity_session(
        AppHandle app, std::shared_ptr<const IdentityEndpoint> client,
        std::optional<std::string> before) = 0;
};

// The Cookie header that the client's jar would send to `origin_url`, or none: the rule of
// `cloud_cookie_header` (app_service.h), applied to the identity client.
[[nodiscard]] std::optional<std::string> identity_cookie_header(const IdentityEndpoint& client);

}  // namespace tavro::cloud
