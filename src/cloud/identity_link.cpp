/*
 * Builds the identity client's Cookie header for its own origin, or none when the client or its
 * jar is missing.
 */
#include "cloud/identity_link.h"

#include "cloud/app_service.h"

namespace tavro::cloud {

std::optional<std::string> identity_cookie_header(const IdentityEndpoint& client) {
    if (client.client == nullptr || client.client->cookie_jar() == nullptr) return std::nullopt;
    return usable_cookie_header(*client.client->cookie_jar(), client.origin_url);
}

}  // namespace tavro::cloud
