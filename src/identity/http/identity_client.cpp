#include "identity/http/identity_client.h"

#include <utility>

#include "base/url.h"
#include "config/service_hosts.h"

namespace tavro::identity {

namespace {

constexpr std::string_view kHttpClientPrefix = "http client: ";

bool is_loopback_host(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// Step 2 of `open_identity_client_for`.
bool is_identity_origin(const Url& url) {
    const bool secure =
        url.scheme() == "https" || (url.scheme() == "http" && is_loopback_host(url.hostname()));
    return secure && url.has_host() && url.pathname() == "/" && !url.query() && !url.fragment() &&
           url.username().empty() && url.password().empty();
}

}  // namespace

Result<std::shared_ptr<net::HttpClient>> build_identity_http_client(
    std::shared_ptr<net::CookieJar> jar, std::shared_ptr<const net::TransferTweak> tweak) {
    net::HttpClientSettings settings;
    settings.redirects = net::RedirectPolicy::None;  // a 3xx answer is the answer
    settings.cookie_jar = std::move(jar);
    settings.connect_timeout = kIdentityConnectTimeout;
    settings.total_timeout =
        kIdentityTotalTimeout;  // no read time-out: only the total limits a body
    settings.default_headers = {{"Accept", "*/*"}};
    settings.tweak = std::move(tweak);
    auto client = net::HttpClient::create(std::move(settings));
    if (!client) {
        std::string_view cause = client.error();
        if (cause.starts_with(kHttpClientPrefix)) cause.remove_prefix(kHttpClientPrefix.size());
        return fail(with_context("identity client", cause));
    }
    return std::move(*client);
}

Result<std::shared_ptr<const IdentityClient>> open_identity_client_for(
    std::string_view origin_text, std::shared_ptr<const net::TransferTweak> tweak) {
    // 1. Parse.
    auto url = Url::parse(origin_text);
    if (!url) return fail(with_context("identity url", url.error()));
    // 2. An https origin and nothing more.
    if (!is_identity_origin(*url)) {
        return fail("identity url must be an https origin (got " + std::string(origin_text) + ")");
    }
    // 3. A new, empty jar and the client over it.
    auto jar = std::make_shared<net::CookieJar>();
    auto client = TAVRO_TRY(build_identity_http_client(jar, std::move(tweak)));
    std::string origin = url->origin();
    return std::make_shared<const IdentityClient>(
        IdentityClient{std::move(*url), std::move(origin), std::move(client)});
}

Result<std::shared_ptr<const IdentityClient>> open_identity_client(
    std::shared_ptr<const net::TransferTweak> tweak) {
    return open_identity_client_for(config::kIdentityOrigin, std::move(tweak));
}

void restore_identity_cookies(const IdentityClient& client, std::string_view header_text) {
    const auto& jar = client.client->cookie_jar();
    if (jar != nullptr) net::store_cookie_pairs(*jar, client.origin_url, header_text);
}

Result<std::shared_ptr<IdentityState>> IdentityState::create(
    std::shared_ptr<const net::TransferTweak> tweak) {
    return create_for(std::string(config::kIdentityOrigin), std::move(tweak));
}

Result<std::shared_ptr<IdentityState>> IdentityState::create_for(
    std::string origin_text, std::shared_ptr<const net::TransferTweak> tweak) {
    auto client = TAVRO_TRY(open_identity_client_for(origin_text, tweak));
    return std::shared_ptr<IdentityState>(
        new IdentityState(std::move(origin_text), std::move(tweak), std::move(client)));
}

Awaitable<std::shared_ptr<const IdentityClient>> IdentityState::current_client() {
    std::shared_ptr<const IdentityClient> client;
    {
        AsyncRwGuard guard = co_await lock_.read();
        client = client_;
    }
    co_return client;
}

Awaitable<Status> IdentityState::reset_identity_client() {
    // 1. The new client first, no lock held; a failure leaves everything as it was.
    auto fresh = open_identity_client_for(origin_text_, tweak_);
    if (!fresh) co_return fail(std::move(fresh).error());
    // 2. The swap, alone under the write side. The old client lives on with its holders.
    std::shared_ptr<const IdentityClient> replaced;
    {
        AsyncRwGuard guard = co_await lock_.write();
        replaced = std::exchange(client_, std::move(*fresh));
    }
    // 3. The stored cookies belong to the replaced client's session: never load them now.
    loaded_.store(true);
    co_return Status{};
}

}  // namespace tavro::identity
