// The HTTP client on a libcurl that cannot carry its rules, against a real HTTPS server: the
// process loads a stand-in "libcurl.so.4" (fake_libcurl.cpp, found through LD_LIBRARY_PATH) that
// is the system's libcurl but says it is older, or refuses an option. A request that would go out
// without one of the client's rules does not go out at all, and says why.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "runtime/async_runtime.h"
#include "support/https_test_server.h"
#include "support/local_services.h"
#include "support/test_ca.h"

namespace tavro::net {
namespace {

using testing::HttpsTestServer;

constexpr std::string_view kHost = "api.tavro.im";

// A request's status, or its failure's message.
struct Outcome {
    int status = 0;
    std::string failure{};
};

Awaitable<Outcome> fetch(std::shared_ptr<HttpClient> client) {
    auto sent = co_await client->send(
        HttpRequest(Method::Get, *Url::parse("https://" + std::string(kHost) + "/pq/advert")));
    if (!sent) co_return Outcome{.failure = sent.error().message};
    co_return Outcome{.status = sent->status()};
}

struct NarrowCase {
    std::string name;
    std::string fake;     // TAVRO_FAKE_LIBCURL
    std::string failure;  // the start of the failure's message; empty: the request is answered
};

TEST(NarrowLibcurl, ARequestThatWouldLoseARuleIsNotSent) {
    const std::vector<NarrowCase> cases = {
        {"the system's libcurl as it is", "", ""},
        {"a libcurl older than the rules need", "7.79.1",
         "http client: libcurl 7.79.1 is older than 7.85.0"},
        {"a libcurl that refuses the pre-request callback", "no-prereq",
         "libcurl cannot apply the refusal of libcurl's own resend: "},
    };
    testing::TestCa ca;
    for (const NarrowCase& one : cases) {
        SCOPED_TRACE(one.name);
        ::setenv("TAVRO_FAKE_LIBCURL", one.fake.c_str(), 1);
        HttpsTestServer server({.certificate = ca.issue({std::string(kHost)})});
        auto routes = std::make_shared<testing::LocalServices>(ca.root_pem());
        routes->route(std::string(kHost), server.port());
        auto client = *HttpClient::create({.tweak = routes});
        // A runtime of its own, so that its transfer engine meets this case's libcurl afresh.
        AsyncRuntime runtime;
        const Outcome out = runtime.block_on(fetch(client));
        if (one.failure.empty()) {
            EXPECT_EQ(out.failure, "");
            EXPECT_EQ(out.status, 200);
            EXPECT_EQ(server.requests().size(), 1u);
            // The stand-in is the libcurl the client loaded.
            void* loaded = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
            ASSERT_NE(loaded, nullptr);
            Dl_info where{};
            ASSERT_NE(::dladdr(::dlsym(loaded, "curl_easy_setopt"), &where), 0);
            EXPECT_TRUE(std::string(where.dli_fname).find("fake_libcurl/") != std::string::npos)
                << where.dli_fname;
            ::dlclose(loaded);
            continue;
        }
        EXPECT_TRUE(out.failure.starts_with(one.failure)) << out.failure;
        EXPECT_EQ(server.requests().size(), 0u);
    }
}

}  // namespace
}  // namespace tavro::net
