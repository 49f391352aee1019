// The update check's fetcher against a real HTTPS server on 127.0.0.1 with a test CA, reached under
// a real host name through the test-only transfer tweak: the contract of bundle_fetcher.h.
#include "web_bundle/http_bundle_fetcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/async_runtime.h"
#include "support/https_test_server.h"
#include "support/local_services.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace tavro::web_bundle {
namespace {

namespace fs = std::filesystem;
using testing::HttpsTestServer;
using testing::RecordedRequest;
using testing::TestReply;
using update_source::BundleFetcher;
using update_source::FetcherOptions;

// The certificate is issued for this name, and the tweak routes it to the local port, so TLS
// verification runs against a real host name rather than 127.0.0.1.
constexpr std::string_view kHost = "updates.tavro.test";
const std::string kOrigin = "https://" + std::string(kHost);

// Each test owns a CA, an HTTPS server holding a certificate from it, a temporary download
// directory and a runtime that drives the fetcher's asynchronous calls to completion.
class HttpBundleFetcherTest : public ::testing::Test {
protected:
    HttpBundleFetcherTest() { serve(); }

    // The old server is destroyed before its replacement is made. port_ is refreshed because
    // fetcher() reads it; a fetcher made before this call keeps routing to the old port.
    void serve(HttpsTestServer::OnConnect on_connect = HttpsTestServer::OnConnect::Serve) {
        server_.reset();
        server_ = std::make_unique<HttpsTestServer>(HttpsTestServer::Options{
            .certificate = ca_.issue({std::string(kHost)}), .on_connect = on_connect});
        port_ = server_->port();
    }

    // Each call builds a fresh tweak that trusts the test CA root and maps kHost to the current
    // port_. On failure it records a test failure and returns nullptr.
    std::unique_ptr<BundleFetcher> fetcher(FetcherOptions options = {}) {
        auto tweak = std::make_shared<testing::LocalServices>(ca_.root_pem());
        tweak->route(std::string(kHost), port_);
        auto made = make_http_bundle_fetcher(options, tweak);
        EXPECT_TRUE(made) << made.error();
        return made ? std::move(*made) : nullptr;
    }

    static Url url(std::string_view path) { return *Url::parse(kOrigin + std::string(path)); }

    // The body, or the error's text.
    std::string fetch(BundleFetcher& through, std::string_view path, std::size_t cap) {
        const Url target = url(path);
        // block_on waits for the future's result. The "body:" prefix tells an empty body apart
        // from an error text.
        auto got = runtime_.block_on(through.fetch_capped(target, cap));
        return got ? "body:" + *got : got.error().message;
    }

    std::string fetch_to_file(BundleFetcher& through, std::string_view path, std::uint64_t cap) {
        const Url target = url(path);
        // Every call writes to the same file_ path, so each download replaces the one before.
        auto got = runtime_.block_on(through.fetch_to_file(target, cap, file_));
        return got ? "written" : got.error().message;
    }

    testing::TestCa ca_;
    std::unique_ptr<HttpsTestServer> server_;
    std::uint16_t port_ = 0;
    testing::TempDir dir_;
    // Initialised from dir_, which is declared above it and therefore constructed first.
    fs::path file_ = dir_.path() / "download.zip";
    AsyncRuntime runtime_;
};

// The framing sets how the end of the body is marked: by a length, by chunks, or by closing the
// connection.
TestReply answer(std::string body, TestReply::Framing framing = TestReply::Framing::Length) {
    return TestReply{.body = std::move(body), .framing = framing, .chunk_bytes = 1000};
}

// The Set-Cookie lets the tests check that a cookie picked up along a redirect is never sent back.
TestReply redirect(std::uint16_t status, std::string location) {
    return TestReply{
        .status = status,
        .headers = {{"Location", std::move(location)}, {"Set-Cookie", "hop=1; Path=/; Secure"}}};
}

TEST_F(HttpBundleFetcherTest, AnswersTheBodyOfAPlainGet) {
    server_->set_handler([](const RecordedRequest& request) {
        if (request.target == "/updates/stable/latest.json") return answer("{\"v\":1}");
        if (request.target == "/empty") return TestReply{.status = 204};
        return TestReply{.status = 404};
    });
    auto through = fetcher();
    EXPECT_EQ(fetch(*through, "/updates/stable/latest.json", 65'536), "body:{\"v\":1}");
    // An empty success passes the fetch; judging it is the manifest check's business.
    EXPECT_EQ(fetch(*through, "/empty", 65'536), "body:");
    // Nothing of the program's own goes out: no query, cookie, agent, encoding or body.
    for (const RecordedRequest& seen : server_->requests()) {
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(seen.header("host"), std::string(kHost));
        EXPECT_TRUE(seen.all("cookie").empty());
        EXPECT_TRUE(seen.all("user-agent").empty());
        EXPECT_TRUE(seen.all("accept-encoding").empty());
        EXPECT_TRUE(seen.body.empty());
        EXPECT_EQ(seen.target.find('?'), std::string::npos) << seen.target;
    }
}

// The error reads "network: <requested URL>: HTTP <code> <reason>". The cap of 10 is far below the
// 100,000-byte body, yet the status is what gets reported, so the status is judged before any body
// is read. The 599 has no known reason phrase.
TEST_F(HttpBundleFetcherTest, AStatusOutsideSuccessNamesTheRequestedUrl) {
    struct Case {
        std::uint16_t status;
        std::string text;
    };
    const std::vector<Case> cases{
        {404, "HTTP 404 Not Found"},
        {500, "HTTP 500 Internal Server Error"},
        {304, "HTTP 304 Not Modified"},
        // A redirect status without a target is an answer like any other.
        {302, "HTTP 302 Found"},
        {599, "HTTP 599 <unknown status code>"},
    };
    for (const Case& c : cases) {
        // A 304 has no body; the others carry one that is never read.
        server_->set_handler([&c](const RecordedRequest&) {
            return TestReply{.status = c.status,
                             .body = std::string(c.status == 304 ? 0 : 100'000, 'x')};
        });
        auto through = fetcher();
        EXPECT_EQ(fetch(*through, "/updates/stable/latest.json", 10),
                  "network: " + kOrigin + "/updates/stable/latest.json: " + c.text);
    }
}

TEST_F(HttpBundleFetcherTest, FollowsTenRedirectsAndRefusesTheEleventh) {
    // "/hop/N" sends on to "/hop/N-1" (absolute and relative targets in turn); "/hop/0" answers.
    server_->set_handler([](const RecordedRequest& request) {
        // substr(5) skips the "/hop/" prefix, leaving the count of hops still to go.
        const int left = std::stoi(request.target.substr(5));
        if (left == 0) return answer("arrived");
        const std::string next = "/hop/" + std::to_string(left - 1);
        const std::uint16_t statuses[] = {301, 302, 303, 307, 308};
        // Worked example: left 10 gives 301 to the absolute kOrigin + "/hop/9", and left 9 gives
        // 308 (9 % 5 = 4) to the relative "/hop/8". This covers every redirect status and both
        // target forms.
        return redirect(statuses[left % 5], left % 2 == 0 ? kOrigin + next : next);
    });
    auto through = fetcher();
    EXPECT_EQ(fetch(*through, "/hop/10", 100), "body:arrived");
    const auto followed = server_->requests();
    // Eleven requests: /hop/10 down to /hop/0.
    ASSERT_EQ(followed.size(), 11u);
    // A cookie set on the way is never sent back.
    for (const RecordedRequest& seen : followed) EXPECT_TRUE(seen.all("cookie").empty());

    // The limit counts followed redirects; text built from max_redirects.
    EXPECT_EQ(fetch(*through, "/hop/11", 100),
              "network: " + kOrigin + "/hop/11: more than 10 redirects");
    // Eleven more requests, /hop/11 down to /hop/1. The redirect answered by /hop/1 would be the
    // eleventh, so /hop/0 is never requested.
    EXPECT_EQ(server_->requests().size(), followed.size() + 11);

    // The limit is the options' own.
    auto strict = fetcher({.max_redirects = 1});
    // With a limit of 1, /hop/1 needs one redirect and arrives, while /hop/2 needs two and fails;
    // the number in the text follows the option.
    EXPECT_EQ(fetch(*strict, "/hop/1", 100), "body:arrived");
    EXPECT_EQ(fetch(*strict, "/hop/2", 100),
              "network: " + kOrigin + "/hop/2: more than 1 redirects");
}

// The redirect is refused before the foreign target is contacted; the error names the first
// requested URL, not the target.
TEST_F(HttpBundleFetcherTest, OnlyHttpAndHttpsAreFetched) {
    const std::vector<std::string> targets{"ftp://" + std::string(kHost) + "/bundle.zip",
                                           "file:///etc/passwd", "data:,hello",
                                           "javascript:alert(1)"};
    for (const std::string& target : targets) {
        server_->set_handler([&target](const RecordedRequest&) { return redirect(302, target); });
        auto through = fetcher();
        EXPECT_EQ(
            fetch(*through, "/latest.json", 100),
            "network: " + kOrigin + "/latest.json: redirect to a URL that is not http or https")
            << target;
    }
    // The unclosed bracket makes the target unparsable. Only the prefix is checked, since the rest
    // is the URL parser's own message.
    server_->set_handler([](const RecordedRequest&) { return redirect(302, "https://[::1"); });
    auto through = fetcher();
    const std::string refused = fetch(*through, "/latest.json", 100);
    EXPECT_EQ(refused.rfind("network: " + kOrigin + "/latest.json: redirect to a bad URL: ", 0), 0u)
        << refused;

    // Nor is a URL of another scheme asked for in the first place.
    const auto asked = server_->requests().size();
    const Url file = *Url::parse("file:///etc/passwd");
    auto got = runtime_.block_on(through->fetch_capped(file, 100));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "network: file:///etc/passwd: not an http or https URL");
    EXPECT_EQ(server_->requests().size(), asked);
}

// Each case runs both the in-memory fetch and the fetch to file against the same cap.
TEST_F(HttpBundleFetcherTest, TheCapIsCountedOnTheBytesAsTheyArrive) {
    constexpr std::size_t kCap = 4'096;
    struct Case {
        std::string what;
        TestReply reply;
        bool fits;
    };
    const std::string exact(kCap, 'a');
    const std::string over(kCap + 1, 'a');
    const std::vector<Case> cases{
        {"exactly the cap, with its length", answer(exact), true},
        {"exactly the cap, chunked", answer(exact, TestReply::Framing::Chunked), true},
        {"exactly the cap, ended by the close", answer(exact, TestReply::Framing::Close), true},
        {"one byte over, with its length", answer(over), false},
        {"one byte over, chunked without a length", answer(over, TestReply::Framing::Chunked),
         false},
        {"one byte over, ended by the close", answer(over, TestReply::Framing::Close), false},
        {"far over, chunked", answer(std::string(3'000'000, 'b'), TestReply::Framing::Chunked),
         false},
        // A server that announces more than the cap is believed that far: nothing is read.
        {"a length over the cap for a body that fits",
         TestReply{.body = "small", .announced_length = kCap + 1}, false},
    };
    for (const Case& c : cases) {
        server_->set_handler([&c](const RecordedRequest&) { return c.reply; });
        auto through = fetcher();
        // Both modes report an oversize body with the same text.
        const std::string too_large =
            "network: " + kOrigin + "/bundle.zip: larger than " + std::to_string(kCap) + " bytes";
        // A body of exactly kCap bytes is accepted whatever the framing, so the limit is
        // inclusive.
        EXPECT_EQ(fetch(*through, "/bundle.zip", kCap), c.fits ? "body:" + c.reply.body : too_large)
            << c.what;
        EXPECT_EQ(fetch_to_file(*through, "/bundle.zip", kCap), c.fits ? "written" : too_large)
            << c.what;
        // The file never holds more than the cap; a whole body is there byte for byte.
        ASSERT_TRUE(fs::exists(file_)) << c.what;
        // The file exists even after a refusal, but it never holds more than kCap bytes.
        EXPECT_LE(fs::file_size(file_), kCap) << c.what;
        if (c.fits) {
            EXPECT_EQ(testing::read_file(file_), c.reply.body) << c.what;
        }
    }
}

TEST_F(HttpBundleFetcherTest, TheDownloadIsAPrivateFileReplacingWhatWasThere) {
    server_->set_handler([](const RecordedRequest&) { return answer("zip bytes"); });
    testing::write_file(file_, std::string(10'000, 'o'));
    // The old file was 0777, so the 0600 checked below shows the mode is set afresh and not
    // inherited.
    fs::permissions(file_, fs::perms::all);
    auto through = fetcher();
    ASSERT_EQ(fetch_to_file(*through, "/bundle.zip", 100), "written");
    EXPECT_EQ(testing::read_file(file_), "zip bytes");
    struct stat info {};
    ASSERT_EQ(::stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A link planted at the name is not followed.
    const fs::path elsewhere = dir_.path() / "elsewhere";
    testing::write_file(elsewhere, "untouched");
    fs::remove(file_);
    // The name now points at another file. The write must fail with an I/O error and leave that
    // file's contents unchanged.
    fs::create_symlink(elsewhere, file_);
    const std::string refused = fetch_to_file(*through, "/bundle.zip", 100);
    // The failure is reported under "io: ", not "network: ".
    EXPECT_EQ(refused.rfind("io: ", 0), 0u) << refused;
    EXPECT_EQ(testing::read_file(elsewhere), "untouched");
}

// Only the "network: <URL>: " prefix is fixed. The rest is the client library's text, and it must
// not be empty.
TEST_F(HttpBundleFetcherTest, FailuresOfTheConnectionCarryTheClientsText) {
    struct Case {
        std::string what;
        std::function<void()> arrange;
        FetcherOptions options;
    };
    const std::vector<Case> cases{
        {"no answer within the total time-out",
         [this] {
             server_->set_handler([](const RecordedRequest&) {
                 return TestReply{.action = TestReply::Action::Stall};
             });
         },
         {.total_timeout = std::chrono::seconds(1)}},
        {"a server that never speaks TLS",
         [this] { serve(HttpsTestServer::OnConnect::NeverSpeak); },
         {.total_timeout = std::chrono::seconds(1)}},
        {"a reset after the request",
         [this] {
             server_->set_handler([](const RecordedRequest&) {
                 return TestReply{.action = TestReply::Action::Reset};
             });
         },
         {}},
        {"nothing listening on the port",
         [this] {
             // A port is learnt from a live server, which is then destroyed, so the port is
             // closed. port_ is restored because the reset does not change it, and fetcher() reads
             // it.
             serve();
             const std::uint16_t closed = port_;
             server_.reset();
             port_ = closed;
         },
         {}},
    };
    for (const Case& c : cases) {
        c.arrange();
        auto through = fetcher(c.options);
        const std::string prefix = "network: " + kOrigin + "/updates/stable/latest.json: ";
        const std::string text = fetch(*through, "/updates/stable/latest.json", 100);
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << c.what << ": " << text;
        EXPECT_GT(text.size(), prefix.size()) << c.what;
        // A normal server is restored after each case, since a case may replace or destroy it.
        serve();
    }
}

}  // namespace
}  // namespace tavro::web_bundle
