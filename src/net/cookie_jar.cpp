/*
 * Turns Set-Cookie values into stored cookies and stored cookies back into a Cookie header.
 * `store` and `restore` both run `store_from`, which calls `parse_set_cookie` (and
 * `parse_cookie_date` for Expires), settles domain, path and prefix rules, then hands the cookie
 * to `insert`; `insert` replaces any namesake, drops expired cookies and calls
 * `evict_over_limits`. `cookie_header` and `cookies` only read `cookies_` under the shared side of
 * `mutex_`, while `insert` takes the exclusive side, so writes and reads never overlap.
 * `next_creation_` numbers cookies in insertion order, and that number decides both eviction and
 * the order of equal-length paths in a header.
 */
#include "net/cookie_jar.h"

#include <libpsl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "base/text.h"

namespace tavro::net {

namespace {

// The name and value are counted together against this limit, while each attribute value has its
// own.
constexpr std::size_t kMaxNameValueBytes = 4096;
constexpr std::size_t kMaxAttributeValueBytes = 1024;
constexpr std::size_t kMaxCookiesPerDomain = 180;
constexpr std::size_t kMaxCookies = 3000;

// Expiry sentinels: kEarliest marks a cookie as already expired, and kLatest is the saturated
// value for a Max-Age too large to add to the clock.
constexpr std::int64_t kEarliest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();

bool is_wsp(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim_wsp(std::string_view text) {
    while (!text.empty() && is_wsp(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_wsp(text.back())) text.remove_suffix(1);
    return text;
}

// A control character other than TAB makes a name or value unusable in a Cookie header.
bool has_control(std::string_view text) {
    // TAB is allowed because `trim_wsp` only strips it at the ends, so it may remain inside a
    // value.
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// An IP address as the URL parser writes a host: dotted IPv4 or bracketed IPv6.
bool is_ip_address(std::string_view host) {
    if (host.starts_with('[')) return true;
    if (host.empty()) return false;
    return std::all_of(host.begin(), host.end(), [](char c) { return is_digit(c) || c == '.'; });
}

bool is_public_suffix(const std::string& domain) {
    // The list is chosen once per process: the one libpsl finds on the system, or else its
    // built-in copy. When neither exists, nothing counts as a public suffix and Domain attributes
    // are not checked against a list.
    static const psl_ctx_t* const list = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest != nullptr ? latest : psl_builtin();
    }();
    if (list == nullptr) return false;
    return psl_is_public_suffix2(list, domain.c_str(), PSL_TYPE_ANY) != 0;
}

// "string domain-matches domain-string" (section 5.1.3).
bool domain_matches(std::string_view host, std::string_view domain) {
    if (host == domain) return true;
    if (is_ip_address(host)) return false;
    return host.size() > domain.size() && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.';
}

// Section 5.1.4.
std::string default_path(std::string_view uri_path) {
    // For example, "/a/b/c" gives "/a/b", "/a" gives "/", and an empty or relative path gives "/".
    if (uri_path.empty() || uri_path.front() != '/') return "/";
    const std::size_t last = uri_path.rfind('/');
    if (last == 0) return "/";
    return std::string(uri_path.substr(0, last));
}

bool path_matches(std::string_view request_path, std::string_view cookie_path) {
    if (request_path == cookie_path) return true;
    if (!request_path.starts_with(cookie_path)) return false;
    // The caller has already ruled out equality, so the request path is longer and the index is in
    // range. Cookie path "/docs" matches "/docs/x" but not "/docsx".
    return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

std::string_view request_path_of(const Url& url) {
    const std::string_view path = url.pathname();
    // An empty path (a URL without one) is matched as "/".
    return path.empty() ? std::string_view("/") : path;
}

bool is_secure_scheme(std::string_view scheme) {
    return scheme == "https" || scheme == "wss";
}

// --- Cookie dates (section 5.1.1) ---

bool is_date_delimiter(unsigned char c) {
    // These are the delimiter byte ranges of the cookie-date grammar; every byte outside them
    // (digits, letters, ':' and bytes of 0x7F and above) belongs to a token.
    return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) ||
           (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// 1*max DIGIT at the start of `token`, then nothing or a non-digit; its value.
std::optional<int> leading_number(std::string_view token, std::size_t min_digits,
                                  std::size_t max_digits, std::size_t& used) {
    std::size_t digits = 0;
    int value = 0;
    while (digits < token.size() && is_digit(token[digits])) {
        // This rejects a run longer than `max_digits` instead of reading only its first digits, so
        // "123" is neither a day nor a time field. A token may continue after its digits with
        // non-digits, as in "21st".
        if (digits == max_digits) return std::nullopt;
        value = value * 10 + (token[digits] - '0');
        ++digits;
    }
    if (digits < min_digits) return std::nullopt;
    used = digits;
    return value;
}

std::optional<std::array<int, 3>> match_time(std::string_view token) {
    std::array<int, 3> fields{};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        std::size_t used = 0;
        // Each field needs one or two digits, the first two must be followed by ':', and anything
        // after the seconds is ignored: "07:28:00" gives {7, 28, 0}.
        auto field = leading_number(token.substr(pos), 1, 2, used);
        if (!field) return std::nullopt;
        fields[i] = *field;
        pos += used;
        if (i < 2) {
            if (pos >= token.size() || token[pos] != ':') return std::nullopt;
            ++pos;
        }
    }
    return fields;
}

std::optional<int> match_month(std::string_view token) {
    static constexpr std::array<std::string_view, 12> kMonths = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    // Only the first three letters count, case ignored, so "October" and "OCT" both give 10.
    if (token.size() < 3) return std::nullopt;
    const std::string prefix = text::ascii_lowercase(token.substr(0, 3));
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        if (prefix == kMonths[i]) return static_cast<int>(i) + 1;
    }
    return std::nullopt;
}

bool is_leap(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(std::int64_t year, int month) {
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    // Counting from March puts 29 February at the end of the computed year. Traced for 1970-01-01:
    // year 1969, era 4, year_of_era 369, day_of_year 306, day_of_era 135080, and 584388 + 135080 -
    // 719468 = 0.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// --- Parsing a Set-Cookie value (section 5.2) ---

struct ParsedCookie {
    std::string name;
    std::string value;
    // This holds an absolute instant in seconds, already added to `now`, not the raw delta.
    std::optional<std::int64_t> max_age_expiry;  // the last Max-Age
    std::optional<std::int64_t> expires;         // the last Expires
    std::optional<std::string> domain;           // the last non-empty Domain
    std::optional<std::string> path;             // the last Path
    bool secure = false;
    bool http_only = false;
};

std::optional<ParsedCookie> parse_set_cookie(std::string_view text,
                                             std::string_view default_path_text, std::int64_t now) {
    // The name-value pair up to the first ";", the attributes after it.
    const std::size_t semicolon = text.find(';');
    const std::string_view pair = text.substr(0, semicolon);
    // When a ";" exists the attribute text keeps it as its first character, and the loop below
    // strips one ";" at the start of each pass.
    std::string_view attributes =
        semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon);
    // A pair without "=" sets nothing.
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    // Name and value, without white space around them.
    ParsedCookie cookie;
    const std::string_view name = trim_wsp(pair.substr(0, equals));
    const std::string_view value = trim_wsp(pair.substr(equals + 1));
    // An empty name sets nothing; nor, as browsers now refuse them, an oversized or
    // control-character name or value.
    if (name.empty() || name.size() + value.size() > kMaxNameValueBytes) return std::nullopt;
    if (has_control(name) || has_control(value)) return std::nullopt;
    cookie.name = name;
    cookie.value = value;

    // The attributes, each "; name[=value]", the later of two alike winning.
    while (!attributes.empty()) {
        // On later passes `attributes` also starts at a ";", left there by the previous
        // `substr(next)`.
        attributes.remove_prefix(1);  // the ";"
        const std::size_t next = attributes.find(';');
        const std::string_view av = attributes.substr(0, next);
        attributes = next == std::string_view::npos ? std::string_view() : attributes.substr(next);
        const std::size_t av_equals = av.find('=');
        const std::string_view av_name = trim_wsp(av.substr(0, av_equals));
        const std::string_view av_value = av_equals == std::string_view::npos
                                              ? std::string_view()
                                              : trim_wsp(av.substr(av_equals + 1));
        // An oversized value discards the whole attribute, so an earlier attribute of the same
        // name stays in force.
        if (av_value.size() > kMaxAttributeValueBytes) continue;

        if (text::equals_ignoring_ascii_case(av_name, "expires")) {
            if (auto date = parse_cookie_date(av_value)) cookie.expires = *date;
        } else if (text::equals_ignoring_ascii_case(av_name, "max-age")) {
            // A leading "+" or any non-digit other than a first "-" makes the attribute ignored,
            // as does a bare "-".
            if (av_value.empty() || !(is_digit(av_value.front()) || av_value.front() == '-'))
                continue;
            const bool negative = av_value.front() == '-';
            const std::string_view digits = negative ? av_value.substr(1) : av_value;
            if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) continue;
            if (negative) {
                cookie.max_age_expiry = kEarliest;
                continue;
            }
            // Saturating: a delta beyond the clock's range means "for as long as the jar lives".
            std::int64_t delta = 0;
            for (char c : digits) {
                // The check runs before multiplying, so `delta * 10 + 9` can never exceed the
                // int64 range; once it would, the delta saturates to kLatest.
                if (delta > (kLatest - 9) / 10) {
                    delta = kLatest;
                    break;
                }
                delta = delta * 10 + (c - '0');
            }
            // Zero and negative both yield kEarliest, which expires the cookie at once. With now =
            // 1000, "Max-Age=60" gives 1060.
            if (delta == 0) {
                cookie.max_age_expiry = kEarliest;
            } else {
                cookie.max_age_expiry = delta > kLatest - now ? kLatest : now + delta;
            }
        } else if (text::equals_ignoring_ascii_case(av_name, "domain")) {
            // An empty Domain is ignored entirely, leaving an earlier one in force.
            if (av_value.empty()) continue;
            std::string_view domain = av_value;
            // Only one leading dot is removed, so ".example.com" and "example.com" store the same
            // domain.
            if (domain.front() == '.') domain.remove_prefix(1);
            cookie.domain = text::ascii_lowercase(domain);
        } else if (text::equals_ignoring_ascii_case(av_name, "path")) {
            // A missing, empty or relative Path falls back to the request's default path instead
            // of being ignored.
            cookie.path = av_value.empty() || av_value.front() != '/'
                              ? std::string(default_path_text)
                              : std::string(av_value);
        } else if (text::equals_ignoring_ascii_case(av_name, "secure")) {
            cookie.secure = true;
        } else if (text::equals_ignoring_ascii_case(av_name, "httponly")) {
            cookie.http_only = true;
        }
    }
    return cookie;
}

}  // namespace

std::int64_t system_cookie_clock() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<std::int64_t> parse_cookie_date(std::string_view text) {
    std::optional<std::array<int, 3>> time;
    std::optional<int> day;
    std::optional<int> month;
    std::optional<int> year;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // The date-tokens, split at the delimiters.
        while (pos < text.size() && is_date_delimiter(static_cast<unsigned char>(text[pos]))) ++pos;
        const std::size_t start = pos;
        while (pos < text.size() && !is_date_delimiter(static_cast<unsigned char>(text[pos])))
            ++pos;
        const std::string_view token = text.substr(start, pos - start);
        if (token.empty()) continue;
        // Each token fills the first of time, day of month, month and year it matches.
        std::size_t used = 0;
        // Fields are tried in a fixed order (time, day, month, year), and a filled field is never
        // tried again. In "Wed, 21 Oct 2015 07:28:00 GMT", "21" fills the day, "Oct" the month,
        // "2015" the year, "07:28:00" the time, and "Wed" and "GMT" match nothing.
        if (!time) {
            if ((time = match_time(token))) continue;
        }
        if (!day) {
            if ((day = leading_number(token, 1, 2, used))) continue;
        }
        if (!month) {
            if ((month = match_month(token))) continue;
        }
        if (!year) {
            if ((year = leading_number(token, 2, 4, used))) continue;
        }
    }
    // A date needs all four fields; a two-digit year is read as 1970 to 2069.
    if (!time || !day || !month || !year) return std::nullopt;
    int full_year = *year;
    // "99" becomes 1999 and "15" becomes 2015; three- and four-digit years stay as written.
    if (full_year >= 70 && full_year <= 99) full_year += 1900;
    if (full_year >= 0 && full_year <= 69) full_year += 2000;
    // Every field in range, and a day that the month has.
    const auto [hour, minute, second] = *time;
    // Hours, minutes and seconds are read from at most two digits, so they can never be negative
    // and only upper bounds are checked.
    if (*day < 1 || *day > 31 || full_year < 1601 || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    // Leap years count here, so "29 Feb 2023" has no date while "29 Feb 2024" does.
    if (*day > days_in_month(full_year, *month)) return std::nullopt;
    // The instant, in UTC.
    const std::int64_t days =
        days_from_civil(full_year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    // The result is UTC seconds; 1970-01-02 00:00:00 gives 86400.
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

// An empty clock falls back to the wall clock, so `clock_` is always callable.
CookieJar::CookieJar(CookieClock clock) : clock_(clock ? std::move(clock) : &system_cookie_clock) {}

void CookieJar::store(const Url& url, std::string_view set_cookie) {
    store_from(url, set_cookie, Source::Answer);
}

void CookieJar::restore(const Url& url, std::string_view kept_pair) {
    store_from(url, kept_pair, Source::KeptHeader);
}

void CookieJar::store_from(const Url& url, std::string_view set_cookie, Source source) {
    const std::string_view host = url.hostname();
    if (host.empty()) return;
    const std::int64_t now = clock_();
    // The default path comes from the request URL and is passed in so that a relative Path
    // attribute can fall back to it during parsing.
    auto parsed = parse_set_cookie(set_cookie, default_path(url.pathname()), now);
    if (!parsed) return;

    StoredCookie cookie;
    cookie.name = std::move(parsed->name);
    cookie.value = std::move(parsed->value);
    // Max-Age wins over Expires; neither makes a cookie that lasts as long as the jar.
    cookie.expires = parsed->max_age_expiry ? parsed->max_age_expiry : parsed->expires;

    // The domain: host-only unless a Domain attribute that the host domain-matches widens it.
    std::string domain = parsed->domain.value_or("");
    if (!is_ascii(domain)) return;
    if (!domain.empty() && !is_ip_address(domain) && is_public_suffix(domain)) {
        if (domain != host) return;
        domain.clear();
    }
    if (!domain.empty()) {
        if (!domain_matches(host, domain)) return;
        cookie.host_only = false;
        cookie.domain = std::move(domain);
    } else {
        cookie.host_only = true;
        cookie.domain = std::string(host);
    }
    // Both the stored domain and the path are always filled, so `insert` and `cookie_header` can
    // compare them directly.
    cookie.path = parsed->path ? std::move(*parsed->path) : default_path(url.pathname());
    cookie.secure = parsed->secure;
    cookie.http_only = parsed->http_only;

    // The name prefixes that promise how a cookie was set. An answer is held to them; a cookie put
    // back from a kept header was held to them when it was set, and keeps its Secure flag.
    const bool secure_prefix = cookie.name.starts_with("__Secure-");
    const bool host_prefix = cookie.name.starts_with("__Host-");
    // A restored piece has no attributes, so the prefix checks would always fail; it is made
    // Secure instead and skips those checks.
    if (source == Source::KeptHeader) {
        cookie.secure = cookie.secure || secure_prefix || host_prefix;
        insert(std::move(cookie), now);
        return;
    }
    const bool secure_request = is_secure_scheme(url.scheme());
    // "__Secure-a=1; Secure" is kept only when the request used https or wss; over http it is
    // dropped.
    if (secure_prefix && !(cookie.secure && secure_request)) return;
    if (host_prefix &&
        !(cookie.secure && secure_request && cookie.host_only && cookie.path == "/")) {
        return;
    }
    insert(std::move(cookie), now);
}

void CookieJar::store_all(const Url& url, std::span<const std::string> set_cookies) {
    for (const std::string& value : set_cookies) store(url, value);
}

void CookieJar::insert(StoredCookie cookie, std::int64_t now) {
    std::unique_lock lock(mutex_);
    // Identity is the name, domain and path together: the same name under another path is a
    // separate cookie.
    auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const StoredCookie& old) {
        return old.name == cookie.name && old.domain == cookie.domain && old.path == cookie.path;
    });
    if (same != cookies_.end()) {
        // A replacement keeps the old creation number, so it keeps its place in header order and
        // eviction order.
        cookie.creation = same->creation;
        cookies_.erase(same);
    } else {
        cookie.creation = next_creation_++;
    }
    // The domain is copied because `cookie` may be moved into the vector on the next line.
    const std::string domain = cookie.domain;
    // An expired cookie only deletes its namesake.
    if (!cookie.expires || *cookie.expires > now) cookies_.push_back(std::move(cookie));
    // Every insert also clears all other cookies that have expired by `now`, which keeps the
    // per-domain and total counts to live cookies.
    std::erase_if(cookies_,
                  [now](const StoredCookie& c) { return c.expires && *c.expires <= now; });
    evict_over_limits(domain);
}

void CookieJar::evict_over_limits(const std::string& domain) {
    const auto oldest_where = [this](auto&& predicate) {
        auto oldest = cookies_.end();
        for (auto it = cookies_.begin(); it != cookies_.end(); ++it) {
            if (predicate(*it) && (oldest == cookies_.end() || it->creation < oldest->creation)) {
                oldest = it;
            }
        }
        return oldest;
    };
    // Host-only and domain cookies with the same domain string share the 180 limit; each pass
    // removes the one with the smallest creation number.
    while (std::count_if(cookies_.begin(), cookies_.end(), [&](const StoredCookie& c) {
               return c.domain == domain;
           }) > static_cast<std::ptrdiff_t>(kMaxCookiesPerDomain)) {
        cookies_.erase(oldest_where([&](const StoredCookie& c) { return c.domain == domain; }));
    }
    // The total limit is applied after the per-domain one, over every domain, again oldest first.
    // The loop conditions guarantee a match exists, so `oldest_where` never returns end here.
    while (cookies_.size() > kMaxCookies) {
        cookies_.erase(oldest_where([](const StoredCookie&) { return true; }));
    }
}

std::optional<std::string> CookieJar::cookie_header(const Url& url) const {
    const std::string_view host = url.hostname();
    if (host.empty()) return std::nullopt;
    const std::string_view path = request_path_of(url);
    const bool secure = is_secure_scheme(url.scheme());
    const std::int64_t now = clock_();

    std::vector<const StoredCookie*> matching;
    std::shared_lock lock(mutex_);
    for (const StoredCookie& cookie : cookies_) {
        if (cookie.expires && *cookie.expires <= now) continue;
        // A host-only cookie needs the exact host; any other cookie also accepts subdomains of its
        // domain.
        if (cookie.host_only ? host != cookie.domain : !domain_matches(host, cookie.domain))
            continue;
        if (!path_matches(path, cookie.path)) continue;
        if (cookie.secure && !secure) continue;
        matching.push_back(&cookie);
    }
    if (matching.empty()) return std::nullopt;
    // Longer paths first; among equal lengths, the earlier created first.
    std::stable_sort(matching.begin(), matching.end(),
                     [](const StoredCookie* a, const StoredCookie* b) {
                         // Path length stands in for specificity: "/a/b" comes before "/"; for
                         // equal lengths, the smaller creation number goes first.
                         if (a->path.size() != b->path.size())
                             return a->path.size() > b->path.size();
                         return a->creation < b->creation;
                     });
    std::string header;
    for (const StoredCookie* cookie : matching) {
        if (!header.empty()) header.append("; ");
        header.append(cookie->name);
        header.push_back('=');
        header.append(cookie->value);
    }
    return header;
}

std::vector<StoredCookie> CookieJar::cookies() const {
    const std::int64_t now = clock_();
    std::shared_lock lock(mutex_);
    std::vector<StoredCookie> out;
    for (const StoredCookie& cookie : cookies_) {
        // Expired cookies that no insert has cleared yet are hidden here, so `size` counts only
        // live ones.
        if (!cookie.expires || *cookie.expires > now) out.push_back(cookie);
    }
    std::sort(out.begin(), out.end(),
              [](const StoredCookie& a, const StoredCookie& b) { return a.creation < b.creation; });
    return out;
}

std::size_t CookieJar::size() const {
    // This builds a full copy under the lock just to count it.
    return cookies().size();
}

void store_cookie_pairs(CookieJar& jar, const Url& url, std::string_view header_text) {
    std::string_view rest = header_text;
    while (true) {
        const std::size_t cut = rest.find(';');
        // Each piece contains no ";", so `restore` parses it as a bare pair with no attributes,
        // giving a host-only, non-expiring cookie at the URL's default path.
        const std::string_view piece = text::trim_white_space(rest.substr(0, cut));
        if (piece.find('=') != std::string_view::npos) jar.restore(url, piece);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
}

}  // namespace tavro::net
