#include "cloud/app_service.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "config/service_hosts.h"

namespace tavro::cloud {

namespace {

constexpr std::string_view kApiUrlName = "api_url";

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    // The URL parser writes every IPv4 host as four decimal numbers.
    if (!host.starts_with("127.")) return false;
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

Result<Url> validate_api_url(std::string_view text) {
    // 1. Trim Unicode white space from both ends.
    const std::string_view trimmed = text::trim_white_space(text);
    // 2. An absolute URL.
    auto parsed = Url::parse(trimmed);
    if (!parsed) return fail("api_url is not a URL: " + parsed.error());
    // 3. http or https, with a host.
    if ((parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->hostname().empty()) {
        return fail("api_url must be an http(s) origin (got " + std::string(text) + ")");
    }
    // 4. Nothing beyond the origin, not even an empty query or fragment.
    if (parsed->has_credentials() || parsed->pathname() != "/" || parsed->query() ||
        parsed->fragment()) {
        return fail("api_url must be an origin with no path, query or credentials (got " +
                    std::string(text) + ")");
    }
    return parsed;
}

Status require_https_url(std::string_view url_text, std::string_view name) {
    auto parsed = Url::parse(url_text);
    if (!parsed) return fail(std::string(name) + " is not a URL: " + parsed.error());
    if (parsed->scheme() == "https") return {};
    if (parsed->scheme() == "http" && is_loopback_host(parsed->hostname())) return {};
    return fail(std::string(name) + " must use https:// (got " + std::string(url_text) + ")");
}

Result<Url> AppService::accept_origin(std::string_view requested) {
    // 1-2. A well-formed origin, over https (or http to a loopback host).
    Url url = TAVRO_TRY(validate_api_url(requested));
    TAVRO_TRY(require_https_url(url.href(), kApiUrlName));
    // 3. Its ASCII serialisation must be one of the two accepted origins, byte for byte.
    const std::string origin = url.origin();
    if (origin == config::kApiOrigin || origin == config::kWebOrigin) return url;
    return fail("api_url " + origin + " is not a Tavro API origin");
}

Result<std::shared_ptr<const AppService>> build_cloud_http_client(
    std::string_view origin_text, std::shared_ptr<const net::TransferTweak> tweak) {
    // 1. The checks that every origin text passes; the stricter ones are the callers'.
    Url url = TAVRO_TRY(validate_api_url(origin_text));
    // 2. A jar of its own, empty.
    auto jar = std::make_shared<net::CookieJar>();
    // 3. The settings: no redirects, its time-outs, Accept "*/*" and nothing compressed.
    net::HttpClientSettings settings;
    settings.connect_timeout = kCloudConnectTimeout;
    settings.read_timeout = kCloudReadTimeout;
    settings.redirects = net::RedirectPolicy::None;
    settings.cookie_jar = jar;
    settings.default_headers = {{"Accept", "*/*"}};
    settings.tweak = std::move(tweak);
    // 4. "http client: {}" when it cannot be built.
    auto client = TAVRO_TRY(net::HttpClient::create(std::move(settings)));
    // 5. The whole AppService.
    return std::make_shared<const AppService>(
        AppService{std::move(url), std::move(client), std::move(jar)});
}

std::optional<std::string> usable_cookie_header(const net::CookieJar& jar, const Url& jar_url) {
    auto header = jar.cookie_header(jar_url);
    if (!header) return std::nullopt;
    const bool usable = std::all_of(header->begin(), header->end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
    if (!usable) return std::nullopt;
    return header;
}

std::optional<std::string> cloud_cookie_header(const AppService& service) {
    return usable_cookie_header(*service.jar, service.api_url);
}

}  // namespace tavro::cloud
