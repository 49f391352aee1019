#include "cloud/app_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/service_hosts.h"

namespace tavro::cloud {
namespace {

const std::string kApi(config::kApiOrigin);
const std::string kWeb(config::kWebOrigin);

struct OriginCase {
    std::string text;
    std::string outcome;  // the accepted URL's text, or the message
};

std::string accept(const std::string& text) {
    auto accepted = AppService::accept_origin(text);
    return accepted ? std::string(accepted->href()) : accepted.error();
}

TEST(AcceptedOrigins, OnlyTheTwoOriginsPassAndEveryRefusalSaysWhy) {
    const std::vector<OriginCase> cases = {
        {kApi, kApi + "/"},
        {kApi + "/", kApi + "/"},
        {kWeb, kWeb + "/"},
        // White space around it, a no-break space included, is trimmed; upper case is folded.
        {" \t" + kApi + "\u00a0\n", kApi + "/"},
        {"HTTPS://API.TAVRO.IM", kApi + "/"},
        {kApi + ":443", kApi + "/"},
        // Another port, a trailing dot, another host: other origins.
        {kApi + ":8443", "api_url https://api.tavro.im:8443 is not a Tavro API origin"},
        {kApi + ".", "api_url https://api.tavro.im. is not a Tavro API origin"},
        {"https://example.com", "api_url https://example.com is not a Tavro API origin"},
        // Loopback over http passes the https rule and is still not an accepted origin.
        {"http://localhost:8080", "api_url http://localhost:8080 is not a Tavro API origin"},
        {"http://127.9.9.9", "api_url http://127.9.9.9 is not a Tavro API origin"},
        {"http://[::1]", "api_url http://[::1] is not a Tavro API origin"},
        // http elsewhere: the parsed form follows "got", with the "/" the parser adds.
        {"http://api.tavro.im", "api_url must use https:// (got http://api.tavro.im/)"},
        {"http://localhost.", "api_url must use https:// (got http://localhost./)"},
        {"http://[::ffff:127.0.0.1]", "api_url must use https:// (got http://[::ffff:7f00:1]/)"},
        // Not URLs, with the parser's description.
        {"", "api_url is not a URL: relative URL without a base"},
        {"   ", "api_url is not a URL: relative URL without a base"},
        {"https://", "api_url is not a URL: empty host"},
        {"https://api.tavro.im:99999", "api_url is not a URL: invalid port number"},
        // A host and a port without "//" read as a scheme.
        {"api.tavro.im:443", "api_url must be an http(s) origin (got api.tavro.im:443)"},
        {"wss://api.tavro.im", "api_url must be an http(s) origin (got wss://api.tavro.im)"},
        // Anything beyond the origin; the text quoted as received, white space and all.
        {" " + kApi + "//",
         "api_url must be an origin with no path, query or credentials (got  " + kApi + "//)"},
        {kApi + "/pq",
         "api_url must be an origin with no path, query or credentials (got " + kApi + "/pq)"},
        {kApi + "?",
         "api_url must be an origin with no path, query or credentials (got " + kApi + "?)"},
        {kApi + "#",
         "api_url must be an origin with no path, query or credentials (got " + kApi + "#)"},
        {"https://user@api.tavro.im",
         "api_url must be an origin with no path, query or credentials (got "
         "https://user@api.tavro.im)"},
        {"https://:pw@api.tavro.im",
         "api_url must be an origin with no path, query or credentials (got "
         "https://:pw@api.tavro.im)"},
    };
    for (const OriginCase& one : cases) EXPECT_EQ(accept(one.text), one.outcome) << one.text;
}

TEST(AcceptedOrigins, TheHttpsRuleNamesItsValue) {
    EXPECT_TRUE(require_https_url("https://anything.example/x", "api_url"));
    EXPECT_TRUE(require_https_url("http://127.0.0.1:1/", "api_url"));
    EXPECT_EQ(require_https_url("http://10.0.0.1/", "origin").error(),
              "origin must use https:// (got http://10.0.0.1/)");
    EXPECT_EQ(require_https_url("nope", "origin").error(),
              "origin is not a URL: relative URL without a base");
}

TEST(CloudClient, IsBuiltForAnyWellFormedOriginWithAnEmptyJar) {
    // Only the origin's shape is checked here; the stricter rules are the callers'.
    auto built = build_cloud_http_client("https://example.com");
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ((*built)->api_url.href(), "https://example.com/");
    EXPECT_EQ((*built)->client->cookie_jar(), (*built)->jar);
    EXPECT_EQ((*built)->jar->size(), 0u);
    EXPECT_EQ(build_cloud_http_client("https://x/y").error(),
              "api_url must be an origin with no path, query or credentials (got https://x/y)");
}

TEST(CloudClient, TheCookieHeaderIsForTheRootAndOnlyWhenPrintable) {
    auto service = *build_cloud_http_client(kApi);
    EXPECT_EQ(cloud_cookie_header(*service), std::nullopt);
    service->jar->store(service->api_url, "scoped=1; Path=/pq");
    EXPECT_EQ(cloud_cookie_header(*service), std::nullopt);
    service->jar->store(service->api_url, "sid=abc");
    service->jar->store(service->api_url, "tab=a\tb");
    EXPECT_EQ(cloud_cookie_header(*service), "sid=abc; tab=a\tb");
    // One value outside visible ASCII withholds the whole header.
    service->jar->store(service->api_url, "name=caf\xC3\xA9");
    EXPECT_EQ(cloud_cookie_header(*service), std::nullopt);
}

}  // namespace
}  // namespace tavro::cloud
