/*
 * Tests CookieJar in two ways. It feeds a jar Set-Cookie lines received from one URL, then
 * compares the Cookie header the jar builds for another URL. The jar reads the time through a
 * function given at construction; tests either fix it or let it follow a member they advance. The
 * first part runs the cases loaded from a JSON data file. The rest covers Secure and prefix rules,
 * restoring a kept header through store_cookie_pairs, expiry, domain matching, dropped names and
 * values, ordering and per-domain eviction, and parse_cookie_date.
 */
#include "net/cookie_jar.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/url.h"

namespace tavro::net {
namespace {

namespace fs = std::filesystem;

// 2015-01-01T00:00:00Z: the public cases' dates lie between 1980 and 2027 and were written for a
// clock at this point.
constexpr std::int64_t kFixedNow = 1420070400;

// A parse failure is recorded with the offending text so the case can be found.
Url url(std::string_view text) {
    auto parsed = Url::parse(text);
    EXPECT_TRUE(parsed) << text;
    return *parsed;
}

// Splits a Cookie header on exact "; " separators, and each piece at its first '='. For example
// "a=1; b=x=y" gives (a, 1) and (b, x=y). No header gives an empty list, which matches a case that
// expects nothing sent.
std::vector<std::pair<std::string, std::string>> pairs_of(
    const std::optional<std::string>& header) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!header) return out;
    std::string_view rest = *header;
    while (!rest.empty()) {
        const std::size_t end = rest.find("; ");
        const std::string_view piece = rest.substr(0, end);
        const std::size_t equals = piece.find('=');
        out.emplace_back(std::string(piece.substr(0, equals)),
                         std::string(piece.substr(equals + 1)));
        // When no separator remains, the last piece has been taken, and an empty view ends the
        // loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    }
    return out;
}

// --- The IETF http-state working group's parser cases, unchanged ---

struct PublicCase {
    std::string name;
    std::vector<std::string> received;
    std::optional<std::string> sent_to;
    std::vector<std::pair<std::string, std::string>> sent;
};

// Each entry supplies a test name, the lines received, an optional URL to send to and the expected
// name/value pairs. The file is read from the directory given by TAVRO_TEST_DATA_DIR.
std::vector<PublicCase> load_public_cases() {
    std::ifstream in(fs::path(TAVRO_TEST_DATA_DIR) / "cookie-parser-tests.json", std::ios::binary);
    const auto data = nlohmann::json::parse(in);
    std::vector<PublicCase> cases;
    for (const auto& entry : data) {
        PublicCase one;
        one.name = entry.at("test").get<std::string>();
        // The cases their authors turned off stay off.
        if (one.name.starts_with("DISABLED_")) continue;
        one.received = entry.at("received").get<std::vector<std::string>>();
        if (entry.contains("sent-to")) one.sent_to = entry.at("sent-to").get<std::string>();
        for (const auto& cookie : entry.at("sent")) {
            one.sent.emplace_back(cookie.at("name").get<std::string>(),
                                  cookie.at("value").get<std::string>());
        }
        cases.push_back(std::move(one));
    }
    return cases;
}

class PublicCookieCases : public ::testing::TestWithParam<PublicCase> {};

TEST_P(PublicCookieCases, SendsWhatTheCaseExpects) {
    const PublicCase& one = GetParam();
    // The lowercased case name becomes the query, so each case reads and writes on URLs of its
    // own.
    const std::string query = text::ascii_lowercase(one.name);
    const Url origin = url("http://home.example.org:8888/cookie-parser?" + query);
    const Url result = url("http://home.example.org:8888/cookie-parser-result?" + query);
    CookieJar jar([] { return kFixedNow; });
    jar.store_all(origin, one.received);
    // A sent-to value is resolved against the result URL, so a relative one such as a bare path
    // works. Without it the result URL itself is the target.
    auto target = one.sent_to ? Url::parse(*one.sent_to, result) : Result<Url>(result);
    ASSERT_TRUE(target) << *one.sent_to;
    EXPECT_EQ(pairs_of(jar.cookie_header(*target)), one.sent);
}

INSTANTIATE_TEST_SUITE_P(HttpState, PublicCookieCases, ::testing::ValuesIn(load_public_cases()),
                         [](const ::testing::TestParamInfo<PublicCase>& info) {
                             return info.param.name;
                         });

// --- Our own rules beyond the public cases ---

class Jar : public ::testing::Test {
protected:
    // The jar's clock captures this, so later changes to now_ are seen on the jar's next call.
    // now_ is declared first, so it is set before jar_ is built.
    std::int64_t now_ = kFixedNow;
    CookieJar jar_{[this] { return now_; }};
};

TEST_F(Jar, SecureCookiesGoOnlyOverHttpsAndTheirPrefixesAreChecked) {
    const Url https = url("https://api.example.com/pq/batch");
    const Url http = url("http://api.example.com/");
    // Cookies come out in the order stored here. Only those meeting every prefix rule survive:
    // __Secure- needs Secure over https, and __Host- also needs Path=/ and no Domain.
    jar_.store(https, "s=1; Secure; Path=/");
    jar_.store(https, "__Secure-a=1; Secure; Path=/");
    jar_.store(https, "__Secure-b=1");         // no Secure: dropped
    jar_.store(http, "__Secure-c=1; Secure");  // over http: dropped
    jar_.store(https, "__Host-d=1; Secure; Path=/");
    jar_.store(https, "__Host-e=1; Secure; Path=/; Domain=example.com");  // not host-only
    jar_.store(https, "__Host-f=1; Secure; Path=/pq");                    // not Path=/
    EXPECT_EQ(jar_.cookie_header(url("https://api.example.com/")), "s=1; __Secure-a=1; __Host-d=1");
    EXPECT_EQ(jar_.cookie_header(http), std::nullopt);
}

// A Cookie header the jar gave out comes back whole when it is put back (a restored session):
// the prefixes were checked when the answers set those cookies, and a header keeps no attributes
// to check them by again. A prefixed cookie put back still goes over https only.
TEST_F(Jar, AKeptHeaderPutBackRestoresEveryCookieItHeldPrefixedOnesIncluded) {
    const Url api = url("https://api.example.com/");
    jar_.store(api, "__Host-sid=abc; Secure; Path=/; HttpOnly");
    jar_.store(api, "__Secure-t=1; Secure; Path=/");
    jar_.store(api, "plain=2; Path=/");
    const std::optional<std::string> kept = jar_.cookie_header(api);
    ASSERT_EQ(kept, "__Host-sid=abc; __Secure-t=1; plain=2");

    CookieJar restored{[this] { return now_; }};
    store_cookie_pairs(restored, api, *kept);
    EXPECT_EQ(restored.cookie_header(api), kept);
    EXPECT_EQ(restored.cookie_header(url("https://api.example.com/pq/batch")), kept);
    // Prefixed cookies put back from a header are still sent over https only, so plain http gets
    // just plain=2.
    EXPECT_EQ(restored.cookie_header(url("http://api.example.com/")), "plain=2");

    // Pieces are trimmed, and those without "=" are skipped.
    CookieJar pieces{[this] { return now_; }};
    // The pieces trim to "a=1", "", "b=2", "c", "__Host-d=4" and "". Only the three with '=' are
    // stored, in their order.
    store_cookie_pairs(pieces, api, " a=1 ;; b=2;c ; __Host-d=4;");
    EXPECT_EQ(pieces.cookie_header(api), "a=1; b=2; __Host-d=4");

    // An answer from the network is held to the prefixes as before.
    restored.store(api, "__Host-x=1; Path=/");
    restored.store(api, "__Secure-y=1");
    // Without Secure, both answers fail their prefix checks, so the restored header is unchanged.
    EXPECT_EQ(restored.cookie_header(api), kept);
}

TEST_F(Jar, ExpiryFollowsTheClockAndMaxAgeWinsOverExpires) {
    const Url site = url("https://api.example.com/");
    // Max-Age=10 wins over the far Expires date, and an overflowing Max-Age still keeps the
    // cookie. After now_ advances by 11 s, only short has expired.
    jar_.store(site, "short=1; Max-Age=10; Expires=Fri, 07 Aug 2037 08:04:19 GMT");
    jar_.store(site, "long=1; Expires=Fri, 07 Aug 2037 08:04:19 GMT");
    jar_.store(site, "huge=1; Max-Age=99999999999999999999999999");
    EXPECT_EQ(jar_.cookie_header(site), "short=1; long=1; huge=1");
    now_ += 11;
    EXPECT_EQ(jar_.cookie_header(site), "long=1; huge=1");
    // Max-Age=0 deletes its namesake at once.
    jar_.store(site, "long=gone; Max-Age=0");
    EXPECT_EQ(jar_.cookie_header(site), "huge=1");
}

TEST_F(Jar, HostOnlyAndDomainCookiesAndPublicSuffixes) {
    const Url api = url("https://api.tavro.im/");
    // Host-only cookies match api.tavro.im alone. Domain=tavro.im widens to that domain and its
    // subdomains, but not to eviltavro.im, which merely ends with the same letters.
    // Domain=id.tavro.im is refused because the setting host is not within it.
    jar_.store(api, "host=1");
    jar_.store(api, "wide=1; Domain=tavro.im");
    jar_.store(api, "suffix=1; Domain=im");  // a public suffix: dropped
    jar_.store(api, "other=1; Domain=id.tavro.im");
    EXPECT_EQ(jar_.cookie_header(api), "host=1; wide=1");
    EXPECT_EQ(jar_.cookie_header(url("https://id.tavro.im/")), "wide=1");
    EXPECT_EQ(jar_.cookie_header(url("https://tavro.im/")), "wide=1");
    EXPECT_EQ(jar_.cookie_header(url("https://eviltavro.im/")), std::nullopt);
    // An IP address matches only itself, never a suffix of it.
    const Url ip = url("http://127.0.0.1:8080/");
    // A Domain that is only a suffix of the IP address is refused. One equal to the address is
    // kept, host-only in effect.
    jar_.store(ip, "ip=1; Domain=0.0.1");
    jar_.store(ip, "ip2=1; Domain=127.0.0.1");
    EXPECT_EQ(jar_.cookie_header(ip), "ip2=1");
}

TEST_F(Jar, UnusableNamesAndValuesAreDropped) {
    const Url site = url("https://api.example.com/");
    // NUL and DEL make a cookie unusable, while a tab inside a value is kept. Size counts name
    // plus value without the '=': 3 + 4093 = 4096 is kept, and 6 + 4091 = 4097 is dropped. A
    // Domain with non-ASCII bytes is dropped too.
    jar_.store(site, std::string("nul=a\0b", 7));
    jar_.store(site, "del=a\x7f");
    jar_.store(site, "tab=a\tb");
    jar_.store(site, "big=" + std::string(4093, 'x'));  // 4096 bytes with the name: kept
    jar_.store(site, "bigger=" + std::string(4091, 'x'));
    jar_.store(site,
               "dom=1; Domain=b\xC3\xBC"
               "cher.example.com");
    // cookies() lists in creation order, so only tab and big remain, in that order.
    const auto cookies = jar_.cookies();
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0].name, "tab");
    EXPECT_EQ(cookies[1].name, "big");
}

TEST_F(Jar, ReplacingKeepsTheFirstCreationForTheOrder) {
    const Url site = url("https://api.example.com/a/b");
    jar_.store(site, "a=1; Path=/");
    jar_.store(site, "b=1; Path=/");
    jar_.store(site, "a=2; Path=/");
    // Without a Path, the default is the request path up to its last '/', here /a. The longer path
    // sorts first. Then a, whose replacement kept its first creation time, comes before b.
    jar_.store(site, "c=1");  // default path /a
    EXPECT_EQ(jar_.cookie_header(site), "c=1; a=2; b=1");
}

TEST_F(Jar, TheOldestCookiesOfADomainGoFirstBeyondItsLimit) {
    const Url site = url("https://api.example.com/");
    // Past 180 cookies on one domain the oldest go first. Of c0 to c199, c0 to c19 are evicted.
    for (int i = 0; i < 200; ++i) jar_.store(site, "c" + std::to_string(i) + "=1");
    const auto cookies = jar_.cookies();
    ASSERT_EQ(cookies.size(), 180u);
    EXPECT_EQ(cookies.front().name, "c20");
    EXPECT_EQ(cookies.back().name, "c199");
}

// --- Cookie dates ---

struct DateCase {
    std::string text;
    std::optional<std::int64_t> seconds;
};

TEST(CookieDate, ReadsTheTokensAUserAgentReads) {
    // Results are seconds since the Unix epoch, or nullopt when the text is not a date. Two-digit
    // years, single-digit time fields, weekday names and the asctime-like form are all read. Years
    // must lie between 1601 and four digits, the day must exist in that month, and hours stop at
    // 23.
    const std::vector<DateCase> cases = {
        {"Fri, 07 Aug 2019 08:04:19 GMT", 1565165059},
        {"Friday, 07-Aug-19 08:04:19 GMT", 1565165059},
        {"Fri Aug  7 08:04:19 2019", 1565165059},
        {"07 aug 2019 8:4:19", 1565165059},
        {"Thu, 10 Apr 1980 16:33:12 GMT", 324232392},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Sat, 01 Jan 1601 00:00:00 GMT", -11644473600},
        {"Wed, 29 Feb 2012 00:00:00 GMT", 1330473600},
        {"Tue, 29 Feb 2011 00:00:00 GMT", std::nullopt},  // no such day
        {"Mon, 01 Jan 1600 00:00:00 GMT", std::nullopt},  // before 1601
        {"Fri, 07 Aug 2019 24:00:00 GMT", std::nullopt},
        {"Fri, 07 Aug 2019 GMT", std::nullopt},            // no time
        {"Fri, 07 2019 08:04:19 GMT", std::nullopt},       // no month
        {"Fri, 07 Aug 12345 08:04:19 GMT", std::nullopt},  // a five-digit year
        {"", std::nullopt},
    };
    for (const DateCase& one : cases) {
        // Each failure names its input text, since all cases share one test.
        EXPECT_EQ(parse_cookie_date(one.text), one.seconds) << one.text;
    }
}

}  // namespace
}  // namespace tavro::net
