// The cloud client: the one API origin the front end's cloud traffic may reach, with the HTTP client
// and the cookie jar that carry that traffic, and the rules that decide which origin texts are
// accepted.
//
// Only two origins are ever accepted: the built-in API origin and the service's web origin
// (config/service_hosts.h), compared by their ASCII serialisation. Every text is first trimmed of
// Unicode white space and read by the WHATWG URL parser.
//
// An `AppService` is built whole by `build_cloud_http_client` and never changed afterwards; only
// its jar's content changes (the jar has its own lock). It is shared by reference: a holder keeps
// using the client it took after `CloudService` has moved on to a new one.
//
// Every function here is synchronous, touches no file and may run on any thread. Errors are the
// message texts below, passed on unchanged by the callers:
//   "api_url is not a URL: {parser's description}"
//   "api_url must be an http(s) origin (got {text as received})"
//   "api_url must be an origin with no path, query or credentials (got {text as received})"
//   "{name} is not a URL: {parser's description}", "{name} must use https:// (got {text})"
//   "api_url {ASCII origin} is not a Tavro API origin"
//   "http client: {description}"
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/url.h"
#include "net/cookie_jar.h"
#include "net/http_client.h"

namespace tavro::cloud {

// The cloud client's limits: how long to set a connection up, and the longest silence once
// connected. There is no total time-out of the client's own.
inline constexpr std::chrono::seconds kCloudConnectTimeout{20};
inline constexpr std::chrono::seconds kCloudReadTimeout{30};

struct AppService {
    Url api_url;  // an accepted origin, path "/"
    std::shared_ptr<net::HttpClient> client;
    std::shared_ptr<net::CookieJar> jar;  // the client's own jar

    // The accepted-origin check that comes before building a client:
    //   1. `validate_api_url`;
    //   2. `require_https_url` on the parsed form;
    //   3. the origin's ASCII serialisation must be one of the two accepted, byte for byte.
    // The parsed URL, or the first failing check's message.
    [[nodiscard]] static Result<Url> accept_origin(std::string_view requested);
};

// The text names an http or https origin and nothing more, checked in four steps:
//   1. Unicode white space is trimmed from both ends;
//   2. the rest parses as an absolute URL;
//   3. http or https, with a host;
//   4. nothing beyond the origin: no credentials, path "/", no query or fragment, even empty.
// The parsed URL, or the message.
[[nodiscard]] Result<Url> validate_api_url(std::string_view text);

// https, or http to a loopback host (localhost, 127.0.0.0/8, ::1). `name` is the word the messages
// use for the value.
[[nodiscard]] Status require_https_url(std::string_view url_text, std::string_view name);

// A new client for `origin_text`, in five steps:
//   1. `validate_api_url` only: the stricter checks are the callers';
//   2. a new, empty jar;
//   3. the client's settings: redirects never followed, the connect and read time-outs above,
//      "Accept: */*" and no other header of its own;
//   4. the client itself, or the HTTP client's message when it cannot be built;
//   5. the whole `AppService`.
// `tweak` is for tests only; the product passes none.
[[nodiscard]] Result<std::shared_ptr<const AppService>> build_cloud_http_client(
    std::string_view origin_text, std::shared_ptr<const net::TransferTweak> tweak = nullptr);

// The Cookie header that the client's jar holds for `jar_url`; none when no cookie matches or
// when any byte of it is neither visible ASCII nor TAB (the whole header is then withheld).
[[nodiscard]] std::optional<std::string> usable_cookie_header(const net::CookieJar& jar,
                                                              const Url& jar_url);

// The jar's Cookie header for `api_url`, by the rule above. Never fails, changes nothing.
[[nodiscard]] std::optional<std::string> cloud_cookie_header(const AppService& service);

}  // namespace tavro::cloud
