// A cookie jar for one HTTP client: the cookies that answers set, and the Cookie header of a
// request, by the rules of RFC 6265 (section 5) as a user agent applies them.
//
// What it keeps and sends:
// - Storing (`store`): one Set-Cookie value at a time, parsed as RFC 6265 section 5.2 says; a value
//   the RFC says to ignore changes nothing. A Domain attribute that names a public suffix (libpsl's
//   list) makes the cookie host-only when it equals the request's host and drops it otherwise; one
//   that the request's host does not domain-match drops it. A cookie with the name, domain and path
//   of a stored one replaces it and keeps its creation time. An expired cookie deletes its namesake.
// - Beyond RFC 6265, as browsers do today (RFC 6265bis): a name and value longer than 4096 bytes
//   together, or holding a control character (TAB aside), drop the cookie; an attribute value longer
//   than 1024 bytes is ignored; a "__Secure-" cookie needs the Secure attribute and an https
//   request, a "__Host-" one also a host-only Path "/"; a Domain attribute that is not ASCII drops
//   the cookie. At most 180 cookies per domain and 3000 in all: the oldest go first.
// - Sending (`cookie_header`): the unexpired cookies whose domain, path and Secure flag match the
//   URL (Secure only over https and wss), longest path first and, for equal paths, oldest first,
//   written "name=value" and joined by "; ". Values are the bytes the server sent.
//
// Time: the jar reads its clock (seconds since the Unix epoch) when it stores and when it answers;
// tests give it a fixed one.
//
// Thread-safety: every method may be called from any thread; the jar has one reader-writer lock,
// held for the length of one call and never across a wait. Errors: none; input that sets nothing is
// dropped, as the RFC says a user agent does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"

namespace tavro::net {

// Seconds since 1970-01-01T00:00:00Z.
using CookieClock = std::function<std::int64_t()>;

// The wall clock.
[[nodiscard]] std::int64_t system_cookie_clock();

// RFC 6265 section 5.1.1: the cookie-date of an Expires attribute, as seconds since the epoch;
// nullopt when the text holds no date by that algorithm.
[[nodiscard]] std::optional<std::int64_t> parse_cookie_date(std::string_view text);

struct StoredCookie {
    std::string name;
    std::string value;
    std::string domain;  // canonical host name, lower case
    std::string path;
    std::optional<std::int64_t> expires;  // none: until the jar goes
    bool host_only = true;
    bool secure = false;
    bool http_only = false;
    std::uint64_t creation = 0;  // order of creation within the jar
};

class CookieJar {
public:
    explicit CookieJar(CookieClock clock = &system_cookie_clock);
    CookieJar(const CookieJar&) = delete;
    CookieJar& operator=(const CookieJar&) = delete;

    // Stores what one Set-Cookie value, received in an answer to `url`, sets.
    void store(const Url& url, std::string_view set_cookie);
    void store_all(const Url& url, std::span<const std::string> set_cookies);

    // Puts back one "name=value" piece of a Cookie header a jar gave out for `url`: stored as
    // `store` stores it as a Set-Cookie value from `url`, except that the name prefixes are not
    // checked again. They were checked when an answer set the cookie, and a Cookie header keeps
    // none of the attributes they ask for. A "__Secure-" or "__Host-" cookie put back is Secure, as
    // it was when it was kept, so it still goes over https only.
    void restore(const Url& url, std::string_view kept_pair);

    // The Cookie header for a request to `url`; nullopt when no cookie matches.
    [[nodiscard]] std::optional<std::string> cookie_header(const Url& url) const;

    // A copy of the unexpired cookies, oldest first.
    [[nodiscard]] std::vector<StoredCookie> cookies() const;
    [[nodiscard]] std::size_t size() const;

private:
    enum class Source : std::uint8_t { Answer, KeptHeader };
    void store_from(const Url& url, std::string_view set_cookie, Source source);
    void insert(StoredCookie cookie, std::int64_t now);
    void evict_over_limits(const std::string& domain);

    CookieClock clock_;
    mutable std::shared_mutex mutex_;
    std::vector<StoredCookie> cookies_;
    std::uint64_t next_creation_ = 1;
};

// Puts back a Cookie header text kept from an earlier jar: the text is split at every ";", each
// piece trimmed of Unicode white space, pieces without "=" (empty ones included) skipped, and each
// other piece put back with `CookieJar::restore`, as if `url` had answered with it as its
// Set-Cookie value. Only names and values were kept, so a restored cookie is host-only, with the
// default path of `url` and no expiry. A piece the jar drops is dropped without notice.
void store_cookie_pairs(CookieJar& jar, const Url& url, std::string_view header_text);

}  // namespace tavro::net
