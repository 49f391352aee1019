// The HTTP client against a real HTTPS server on 127.0.0.1 with a test CA, reached under a real
// host name through the test-only tweak.
#include "net/http_client.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/url.h"
#include "net/redirects.h"
#include "net/response_body.h"
#include "net/transfer_engine.h"
#include "runtime/async_runtime.h"
#include "runtime/task_handle.h"
#include "support/https_test_server.h"
#include "support/local_services.h"
#include "support/test_ca.h"

namespace tavro::net {
namespace {

using namespace std::chrono_literals;
using testing::EarlyAnswer;
using testing::HttpsTestServer;
using testing::RecordedRequest;
using testing::TestReply;

constexpr std::string_view kHost = "api.tavro.im";

// What a test reads of one exchange: the head and the whole body, or the failure.
struct Exchange {
    std::uint16_t status = 0;
    HeaderList headers;
    std::string body;
    std::optional<TransferError> failure;
    bool failed_before_head = false;
};

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override { serve(HttpsTestServer::OnConnect::Serve); }

    void serve(HttpsTestServer::OnConnect on_connect,
               std::optional<testing::TestCertificate> certificate = std::nullopt,
               HttpsTestServer::Protocol protocol = HttpsTestServer::Protocol::Http1,
               HttpsTestServer::EarlyAt early_at = HttpsTestServer::EarlyAt::FirstBodyPiece) {
        server_.reset();
        server_ = std::make_unique<HttpsTestServer>(HttpsTestServer::Options{
            .certificate = certificate ? *certificate : ca_.issue({std::string(kHost)}),
            .protocol = protocol,
            .early_at = early_at,
            .on_connect = on_connect});
    }

    std::shared_ptr<HttpClient> client(HttpClientSettings settings = {}) {
        auto tweak = std::make_shared<testing::LocalServices>(ca_.root_pem());
        // A routed name is never looked up, so a failing resolver gets the name to look up.
        if (fail_lookups_) {
            tweak->fail_name_lookups();
        } else {
            tweak->route(std::string(kHost), server_->port());
        }
        settings.tweak = tweak;
        auto made = HttpClient::create(std::move(settings));
        EXPECT_TRUE(made) << made.error();
        return *made;
    }

    static HttpRequest request(Method method, std::string_view path) {
        return HttpRequest(method,
                           *Url::parse("https://" + std::string(kHost) + std::string(path)));
    }

    Exchange exchange(const std::shared_ptr<HttpClient>& through, HttpRequest request) {
        return runtime_.block_on(run(through, std::move(request)));
    }

    // `away`: how long the reader stays away once the head has come, before it reads the body.
    static Awaitable<Exchange> run(std::shared_ptr<HttpClient> through, HttpRequest request,
                                   std::chrono::milliseconds away = 0ms) {
        Exchange out;
        auto sent = co_await through->send(std::move(request));
        if (!sent) {
            out.failure = sent.error();
            out.failed_before_head = true;
            co_return out;
        }
        out.status = sent->status();
        out.headers = sent->headers();
        if (away > 0ms) co_await sleep_for(away);
        for (;;) {
            auto chunk = co_await sent->next_chunk();
            if (!chunk) {
                out.failure = chunk.error();
                co_return out;
            }
            if (!*chunk) co_return out;
            out.body.append((*chunk)->begin(), (*chunk)->end());
        }
    }

    testing::TestCa ca_;
    std::unique_ptr<HttpsTestServer> server_;
    bool fail_lookups_ = false;
    AsyncRuntime runtime_;
};

std::shared_ptr<const Bytes> bytes_of(std::string_view text) {
    return std::make_shared<const Bytes>(text.begin(), text.end());
}

// Whether a test other than the running one has started in this process (ctest runs each alone).
bool another_test_has_run() {
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    const ::testing::TestInfo* current = unit.current_test_info();
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const ::testing::TestInfo* info = suite.GetTestInfo(t);
            if (info != current && info->result()->start_timestamp() != 0) return true;
        }
    }
    return false;
}

// A program that makes no request never maps libcurl and the libraries it brings.
TEST_F(HttpClientTest, LibcurlIsLoadedByTheFirstTransferNotByTheClient) {
    const auto mapped = [] {
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
        if (library != nullptr) ::dlclose(library);
        return library != nullptr;
    };
    if (another_test_has_run()) GTEST_SKIP() << "an earlier test in this process may use libcurl";
    ASSERT_FALSE(mapped()) << "libcurl is mapped before any client exists";
    auto made = HttpClient::create({.default_headers = {{"Accept", "*/*"}}});
    ASSERT_TRUE(made) << made.error();
    EXPECT_FALSE(mapped());
    // (The test's routing to its server is made with libcurl's own lists.)
    ASSERT_EQ(exchange(client(), request(Method::Get, "/pq/advert")).status, 200);
    EXPECT_TRUE(mapped());
}

TEST_F(HttpClientTest, SendsOnlyTheHeadersItIsGiven) {
    for (const auto protocol :
         {HttpsTestServer::Protocol::Http1, HttpsTestServer::Protocol::Http2}) {
        SCOPED_TRACE(protocol == HttpsTestServer::Protocol::Http2 ? "HTTP/2" : "HTTP/1.1");
        serve(HttpsTestServer::OnConnect::Serve, std::nullopt, protocol);
        auto through = client({.default_headers = {{"Accept", "*/*"}}});
        // A large body, which libcurl would otherwise announce with "Expect: 100-continue".
        HttpRequest post = request(Method::Post, "/pq/batch?x=1#dropped");
        post.headers = {{"content-type", "application/octet-stream"}, {"x-pq-sid", "abc"}};
        post.body = bytes_of(std::string(2 * 1024 * 1024, 'b'));
        ASSERT_EQ(exchange(through, std::move(post)).status, 200);
        HttpRequest bare = request(Method::Post, "/pq/0rtt");
        ASSERT_EQ(exchange(through, std::move(bare)).status, 200);
        ASSERT_EQ(exchange(through, request(Method::Get, "/pq/advert")).status, 200);

        const auto seen = server_->requests();
        ASSERT_EQ(seen.size(), 3u);
        const RecordedRequest& first = seen[0];
        EXPECT_EQ(first.method, "POST");
        EXPECT_EQ(first.target, "/pq/batch?x=1");
        EXPECT_EQ(first.all("accept"), std::vector<std::string>{"*/*"});
        EXPECT_EQ(first.all("content-type"), std::vector<std::string>{"application/octet-stream"});
        EXPECT_EQ(first.all("x-pq-sid"), std::vector<std::string>{"abc"});
        EXPECT_EQ(first.body.size(), 2u * 1024 * 1024);
        for (const RecordedRequest& one : seen) {
            EXPECT_TRUE(one.all("user-agent").empty()) << one.target;
            EXPECT_TRUE(one.all("expect").empty()) << one.target;
            EXPECT_TRUE(one.all("accept-encoding").empty()) << one.target;
            EXPECT_TRUE(one.all("cookie").empty()) << one.target;
            EXPECT_EQ(one.header("host"), std::string(kHost)) << one.target;
        }
        // A POST whose caller named no type carries none (not libcurl's form type), and no body.
        EXPECT_TRUE(seen[1].all("content-type").empty());
        EXPECT_EQ(seen[1].header("content-length"), "0");
        EXPECT_EQ(seen[2].method, "GET");
        EXPECT_TRUE(seen[2].all("content-type").empty());
        for (const RecordedRequest& one : seen) {
            EXPECT_EQ(one.http2, protocol == HttpsTestServer::Protocol::Http2);
        }
    }
}

// An answer that comes after the whole body, as nearly every answer does, ends its transfer as
// libcurl ends it, whatever the sizes of the body and of the answer: the connection stays for the
// next request on either protocol.
TEST_F(HttpClientTest, AnAnswerAfterTheWholeBodyKeepsItsConnection) {
    const std::vector<std::size_t> sizes = {1, 100, 64 * 1024, 2 * 1024 * 1024};
    for (const auto protocol :
         {HttpsTestServer::Protocol::Http1, HttpsTestServer::Protocol::Http2}) {
        SCOPED_TRACE(protocol == HttpsTestServer::Protocol::Http2 ? "HTTP/2" : "HTTP/1.1");
        serve(HttpsTestServer::OnConnect::Serve, std::nullopt, protocol);
        server_->set_handler([](const RecordedRequest& seen) {
            if (seen.target == "/empty") return TestReply{.status = 204};
            return TestReply{.body = seen.body};
        });
        auto through = client();
        for (const std::size_t size : sizes) {
            for (const char* path : {"/echo", "/empty"}) {
                HttpRequest post = request(Method::Post, path);
                post.body = bytes_of(std::string(size, 'k'));
                const Exchange out = exchange(through, std::move(post));
                EXPECT_FALSE(out.failure) << path << " " << size << ": " << out.failure->message;
                EXPECT_EQ(out.body.size(), std::string_view(path) == "/echo" ? size : 0u);
            }
        }
        EXPECT_EQ(server_->connections(), 1u);
        for (const RecordedRequest& seen : server_->requests()) EXPECT_EQ(seen.connection, 0u);
    }
}

// A stream whose answer and body are both whole ends as HTTP/2 ends one, by END_STREAM both ways:
// the client resets none of its own. Servers count a client's resets against their rapid-reset
// limits (nghttp2's: 1,000 at once, 33 a second) and end the connection when it passes them, so
// a reset after every exchange costs a page that posts quickly its connection.
TEST_F(HttpClientTest, AWholeExchangeEndsItsStreamWithoutAResetOfTheClients) {
    serve(HttpsTestServer::OnConnect::Serve, std::nullopt, HttpsTestServer::Protocol::Http2);
    server_->set_handler([](const RecordedRequest& seen) { return TestReply{.body = seen.body}; });
    auto through = client();
    constexpr int kPosts = 2000;
    int answered = 0;
    for (int i = 0; i < kPosts; ++i) {
        HttpRequest post = request(Method::Post, "/pq/batch");
        post.body = bytes_of("post " + std::to_string(i));
        const Exchange out = exchange(through, std::move(post));
        if (out.failure) {
            ADD_FAILURE() << "post " << i << ": " << out.failure->message;
            break;
        }
        answered += out.body == "post " + std::to_string(i) ? 1 : 0;
    }
    EXPECT_EQ(answered, kPosts);
    EXPECT_EQ(server_->resets_received(), 0u);
    EXPECT_EQ(server_->connections(), 1u);
}

// The read time-out of the early answers' rows whose server stops reading: how long the client
// goes on sending to a server that reads no more, short enough for a test and long enough for a
// busy machine.
constexpr std::chrono::milliseconds kStopReadingTimeout = 2s;

// A server may answer before it has read the request's body (RFC 9113 section 8.1, RFC 9110 section
// 15). The call's answer is that answer once it is whole as its protocol ends one (HTTP/2:
// END_STREAM, never a head without it; HTTP/1.1: its length, or the close), and the body goes on
// for as long as the server reads it: it stops only when the server resets the stream, closes,
// or plainly reads no more for as long as the client waits for any silent server (its read
// time-out). The server answers once the body has begun to come, or on the request's head with
// what follows the answer in the same write. Each way, on each protocol, on a connection of the
// request's own and on a kept one. Every row checks what the caller got and when, how much of the body the server
// had once it settled, that the request reached it once, and that once the server has ended its
// idle connections the next request, which may not be sent twice, is answered.
struct EarlyRow {
    // When the caller has the whole answer.
    enum class When : std::uint8_t {
        AtOnce,     // before the server reads on: the server's reading waits until the test has it
        AfterBody,  // only once the server has read the whole body
        Unheld,     // the server reads on as it likes (or not at all), nothing held
    };
    // How much of the body the server has once it has settled.
    enum class Received : std::uint8_t {
        Whole,
        Part,  // less than the whole: what came before the answer
        Some,  // part or all: on HTTP/1.1 the systems' buffers may take all of it at once
    };
    struct Per {
        When when;
        Received received;
    };

    std::string name;
    TestReply reply;
    EarlyAnswer::Then then;
    Per http1;
    Per http2;
    // The client's read time-out, as long as the body may stall after the answer; the rows where
    // the server stops reading wait for it.
    std::optional<std::chrono::milliseconds> read_timeout = std::nullopt;
    std::size_t body_bytes = 8 * 1024 * 1024;
    // When the server answers: once the body has begun to come, or on the request's head, with
    // what follows the answer in the same write.
    HttpsTestServer::EarlyAt at = HttpsTestServer::EarlyAt::FirstBodyPiece;
    // The row says nothing of a kept connection that it does not say of a new one.
    bool new_connection_only = false;
};

TEST_F(HttpClientTest, AnEarlyAnswerIsWholeByItsProtocolAndTheBodyStopsOnlyWhenTheServerAsks) {
    using Then = EarlyAnswer::Then;
    using When = EarlyRow::When;
    using Received = EarlyRow::Received;
    const TestReply whole{.body = "early"};
    const TestReply unframed{.body = "early", .framing = TestReply::Framing::Close};
    const std::vector<EarlyRow> rows = {
        {"200 whole, then the stream reset with NO_ERROR (HTTP/1.1: Connection: close, the close)",
         whole,
         Then::Reset,
         {When::Unheld, Received::Some},
         {When::Unheld, Received::Part}},
        {"200 whole, then GOAWAY and the close (HTTP/1.1: Connection: close, the close)",
         whole,
         Then::Close,
         {When::Unheld, Received::Some},
         {When::Unheld, Received::Part}},
        {"200 whole, the body read on",
         whole,
         Then::KeepReading,
         {When::AtOnce, Received::Whole},
         {When::AtOnce, Received::Whole}},
        {"200 whole, the body read slowly",
         whole,
         Then::ReadSlowly,
         {When::AtOnce, Received::Whole},
         {When::AtOnce, Received::Whole},
         std::nullopt,
         1024 * 1024},
        {"200 whole, nothing more read",
         whole,
         Then::StopReading,
         {When::Unheld, Received::Some},
         {When::Unheld, Received::Part},
         kStopReadingTimeout},
        {"204, END_STREAM only once the body has come (HTTP/1.1: the body read on)",
         TestReply{.status = 204},
         Then::EndAfterBody,
         {When::AtOnce, Received::Whole},
         {When::AfterBody, Received::Whole}},
        {"200 announcing 0 bytes, END_STREAM only once the body has come (HTTP/1.1: read on)",
         TestReply{},
         Then::EndAfterBody,
         {When::AtOnce, Received::Whole},
         {When::AfterBody, Received::Whole}},
        {"200 with no length, then the stream reset with NO_ERROR (HTTP/1.1: ended by the close)",
         unframed,
         Then::Reset,
         {When::Unheld, Received::Some},
         {When::Unheld, Received::Part}},
        {"200 with no length, the body read on (HTTP/1.1: ended by the close after it)",
         unframed,
         Then::KeepReading,
         {When::AfterBody, Received::Whole},
         {When::AtOnce, Received::Whole}},
        {"413 before the body, nothing more read",
         TestReply{.status = 413, .body = "too large"},
         Then::StopReading,
         {When::Unheld, Received::Some},
         {When::Unheld, Received::Part},
         kStopReadingTimeout},
        // A server that pauses between two reads for less than the client's read time-out is
        // read on to after the pause, the pause longer than any shorter bound would allow. The
        // body is larger than the systems' buffers take on HTTP/1.1.
        {"200 whole, the body read on after a pause of 6 s, shorter than the read time-out",
         whole,
         Then::PauseReading,
         {When::AtOnce, Received::Whole},
         {When::AtOnce, Received::Whole},
         15s,
         20 * 1024 * 1024,
         HttpsTestServer::EarlyAt::FirstBodyPiece,
         true},
        {"on the head: 200 whole and RST_STREAM NO_ERROR in one write (HTTP/1.1: the close)",
         whole,
         Then::Reset,
         {When::Unheld, Received::Some},
         {When::Unheld, Received::Part},
         std::nullopt,
         8 * 1024 * 1024,
         HttpsTestServer::EarlyAt::Head},
        {"on the head: 413 whole and RST_STREAM NO_ERROR in one write (HTTP/1.1: the close)",
         TestReply{.status = 413, .body = "too large"},
         Then::Reset,
         {When::Unheld, Received::Some},
         {When::Unheld, Received::Part},
         std::nullopt,
         8 * 1024 * 1024,
         HttpsTestServer::EarlyAt::Head},
        {"on the head: 403 ended by its HEADERS and RST_STREAM NO_ERROR in one write (HTTP/1.1: "
         "the close)",
         TestReply{.status = 403},
         Then::Reset,
         {When::Unheld, Received::Some},
         {When::Unheld, Received::Part},
         std::nullopt,
         8 * 1024 * 1024,
         HttpsTestServer::EarlyAt::Head},
        {"on the head: 200 whole, the body read on",
         whole,
         Then::KeepReading,
         {When::AtOnce, Received::Whole},
         {When::AtOnce, Received::Whole},
         std::nullopt,
         8 * 1024 * 1024,
         HttpsTestServer::EarlyAt::Head},
        {"on the head: 200 whole, nothing more read",
         whole,
         Then::StopReading,
         {When::Unheld, Received::Some},
         {When::Unheld, Received::Part},
         kStopReadingTimeout,
         8 * 1024 * 1024,
         HttpsTestServer::EarlyAt::Head},
        {"on the head: 200 whole and GOAWAY in one write, then the close (HTTP/1.1: the close)",
         whole,
         Then::Close,
         {When::Unheld, Received::Some},
         {When::Unheld, Received::Part},
         std::nullopt,
         8 * 1024 * 1024,
         HttpsTestServer::EarlyAt::Head},
    };
    for (const auto protocol :
         {HttpsTestServer::Protocol::Http1, HttpsTestServer::Protocol::Http2}) {
        const bool http2 = protocol == HttpsTestServer::Protocol::Http2;
        for (const EarlyRow& row : rows) {
            const EarlyRow::Per per = http2 ? row.http2 : row.http1;
            for (const bool kept : {false, true}) {
                if (kept && row.new_connection_only) continue;
                SCOPED_TRACE(std::string(http2 ? "HTTP/2: " : "HTTP/1.1: ") + row.name +
                             (kept ? ", kept connection" : ", new connection"));
                serve(HttpsTestServer::OnConnect::Serve, std::nullopt, protocol, row.at);
                server_->set_handler(
                    [](const RecordedRequest&) { return TestReply{.body = "plain"}; });
                // The test lets the server read on once it has the answer; a client that held the
                // answer back until the body had gone would meet its total time-out first.
                auto had_answer = std::make_shared<std::promise<void>>();
                std::shared_future<void> answer_seen = had_answer->get_future().share();
                server_->set_early_handler([&row, per, answer_seen](const RecordedRequest& seen) {
                    std::optional<EarlyAnswer> early;
                    if (seen.target != "/early") return early;
                    early = EarlyAnswer{.reply = row.reply, .then = row.then};
                    if (per.when == When::AtOnce) {
                        early->before_reading_on = [answer_seen] { answer_seen.wait_for(60s); };
                    }
                    return early;
                });
                auto through = client({.read_timeout = row.read_timeout, .total_timeout = 30s});
                if (kept) {
                    const Exchange warm = exchange(through, request(Method::Get, "/warm"));
                    ASSERT_EQ(warm.body, "plain");
                }

                HttpRequest post = request(Method::Post, "/early");
                const std::string body(row.body_bytes, 'u');
                post.body = bytes_of(body);
                post.resend_after_lost_connection = false;
                const Exchange out = exchange(through, std::move(post));
                had_answer->set_value();
                EXPECT_FALSE(out.failure) << out.failure->message;
                EXPECT_EQ(out.status, row.reply.status);
                EXPECT_EQ(out.body, row.reply.body);
                if (per.when == When::AfterBody) {
                    // Before the server had read the whole body, there was no whole answer.
                    const std::vector<RecordedRequest> now = server_->requests();
                    const auto early = std::find_if(now.begin(), now.end(), [](const auto& one) {
                        return one.target == "/early";
                    });
                    ASSERT_NE(early, now.end());
                    EXPECT_TRUE(early->settled);
                    EXPECT_EQ(early->body.size(), body.size());
                }

                // The server has all it will read of the body: to its end, or until the client
                // gave the body up (it resets the stream the server stopped reading).
                std::size_t deliveries = 0;
                for (const RecordedRequest& seen : server_->settled_requests()) {
                    if (seen.target != "/early") continue;
                    ++deliveries;
                    EXPECT_TRUE(seen.settled);
                    ASSERT_TRUE(seen.answered_early_at.has_value());
                    EXPECT_LT(*seen.answered_early_at, body.size());
                    switch (per.received) {
                        case Received::Whole:
                            EXPECT_EQ(seen.body.size(), body.size());
                            EXPECT_TRUE(seen.body == body);
                            break;
                        case Received::Part:
                            EXPECT_LT(seen.body.size(), body.size());
                            break;
                        case Received::Some:
                            EXPECT_LE(seen.body.size(), body.size());
                            break;
                    }
                }
                EXPECT_EQ(deliveries, 1u);

                // The server ends its connections, as it ends idle ones; the next request goes
                // on a connection that lives.
                server_->end_connections();
                HttpRequest next = request(Method::Post, "/next");
                next.body = bytes_of("next");
                next.resend_after_lost_connection = false;
                const Exchange after = exchange(through, std::move(next));
                EXPECT_FALSE(after.failure) << after.failure->message;
                EXPECT_EQ(after.body, "plain");
            }
        }
    }
}

// Every way a transfer ends before its answer has: the caller cancels the call or drops the
// answer (a page's call cancelled, a command's deadline), or a limit ends it, the client's own
// (the read time-out, the body limit at the announced length or in the body, both refusals of
// its write callbacks) or libcurl's (the total time-out, the low-speed limit). Each leaves its
// connection either reusable, the server told that the request is given up, or closed; so once
// the server has ended its connections (GOAWAY and the close, or the close alone) the next
// request, which may not be sent twice, reaches it and is answered. On HTTP/2 libcurl keeps a
// reset of its own for such a stream in its buffer until it next writes on the connection: the
// server, never told, holds the stream and sends on what it has of the answer, and libcurl's look
// at the idle connection before it reuses it reads one buffer of that, finds its reset waiting,
// and takes the connection for alive whatever the server did next. A whole answer, and a call
// cancelled while another request goes on on the same connection, leave it kept: there the
// server's close alone (TLS's close_notify, no GOAWAY) must keep the next request off it too.
struct EarlyEndRow {
    enum class By : std::uint8_t {
        Cancel,  // the task is cancelled while it waits for the answer's head
        // As Cancel, while another request waits for its answer on the same connection (HTTP/2:
        // as a stream of the same connection); that one is answered only then.
        CancelBeside,
        Drop,   // the task drops the answer once it has its first piece
        Limit,  // a limit ends the transfer
        Whole,  // none: the answer comes whole, as nearly every answer does
    };
    std::string name;
    TestReply reply;
    By by;
    std::optional<TransferError::Limit> limit = std::nullopt;
    HttpClientSettings settings = {};
    std::optional<std::chrono::milliseconds> total_timeout = std::nullopt;
    std::uint64_t body_limit = std::numeric_limits<std::uint64_t>::max();
};

TEST_F(HttpClientTest, ATransferEndedBeforeItsAnswerLeavesNoConnectionToLoseTheNextRequest) {
    using By = EarlyEndRow::By;
    using Limit = TransferError::Limit;
    using Ending = HttpsTestServer::Ending;
    const TestReply stall{.action = TestReply::Action::Stall};
    // A head announcing 1 MiB, then 7 bytes of it, then nothing.
    const TestReply in_body{.action = TestReply::Action::StallInBody,
                            .body = "partial",
                            .announced_length = 1024 * 1024};
    // 8 MiB of a 16 MiB answer, more than the client takes in for a task that does not read them.
    const TestReply large_in_body{.action = TestReply::Action::StallInBody,
                                  .body = std::string(8 * 1024 * 1024, 'l'),
                                  .announced_length = 16 * 1024 * 1024};
    const TestReply unframed_in_body{.action = TestReply::Action::StallInBody,
                                     .body = std::string(64 * 1024, 'p'),
                                     .framing = TestReply::Framing::Close};
    const HttpClientSettings read_timeout{.read_timeout = 300ms};
    const HttpClientSettings low_speed{
        .low_speed = LowSpeedLimit{.bytes_per_second = 1024 * 1024, .duration = 1s}};
    const std::vector<EarlyEndRow> rows = {
        {"the answer whole", TestReply{.body = "whole"}, By::Whole},
        {"the call cancelled before its answer", stall, By::Cancel},
        {"the call cancelled beside another request", stall, By::CancelBeside},
        {"the answer dropped in its body", large_in_body, By::Drop},
        {"the total time-out before the answer", stall, By::Limit, Limit::TotalTimeout, {}, 300ms},
        {"the total time-out in the body", in_body, By::Limit, Limit::TotalTimeout, {}, 1s},
        {"the low-speed limit in the body", in_body, By::Limit, Limit::TotalTimeout, low_speed},
        {"the read time-out before the answer", stall, By::Limit, Limit::ReadTimeout, read_timeout},
        {"the read time-out in the body", in_body, By::Limit, Limit::ReadTimeout, read_timeout},
        {"the body limit at the announced length (the head's callback refuses)",
         in_body,
         By::Limit,
         Limit::BodyLimit,
         {},
         std::nullopt,
         1024},
        {"the body limit in the body (the body's callback refuses)",
         unframed_in_body,
         By::Limit,
         Limit::BodyLimit,
         {},
         std::nullopt,
         1024},
    };
    struct Way {
        HttpsTestServer::Protocol protocol;
        Ending ending;
        const char* name;
    };
    const std::vector<Way> ways = {
        {HttpsTestServer::Protocol::Http1, Ending::Close, "HTTP/1.1, then the close"},
        {HttpsTestServer::Protocol::Http2, Ending::GoAway, "HTTP/2, then GOAWAY and the close"},
        {HttpsTestServer::Protocol::Http2, Ending::Close, "HTTP/2, then the close alone"},
    };
    for (const Way& way : ways) {
        for (const EarlyEndRow& row : rows) {
            SCOPED_TRACE(std::string(way.name) + ": " + row.name);
            serve(HttpsTestServer::OnConnect::Serve, std::nullopt, way.protocol);
            // The request beside waits in the server (which serves one request at a time) until
            // the test lets it be answered.
            std::promise<void> beside_arrived;
            std::promise<void> answer_beside;
            std::shared_future<void> beside_answered = answer_beside.get_future().share();
            server_->set_handler(
                [&row, &beside_arrived, beside_answered](const RecordedRequest& seen) {
                    if (seen.target == "/ends-early") return row.reply;
                    if (seen.target == "/beside") {
                        beside_arrived.set_value();
                        beside_answered.wait_for(20s);
                        return TestReply{.body = "beside"};
                    }
                    return TestReply{.body = "plain"};
                });
            auto through = client(row.settings);
            HttpRequest post = request(Method::Post, "/ends-early");
            post.body = bytes_of("a request that ends early");
            post.total_timeout = row.total_timeout;
            post.body_limit = row.body_limit;
            post.resend_after_lost_connection = false;

            switch (row.by) {
                case By::Cancel:
                case By::CancelBeside: {
                    const auto ended = [this](TaskHandle task) {
                        return runtime_.block_on([](TaskHandle waited) -> Awaitable<bool> {
                            co_return co_await waited.wait_for(20s);
                        }(std::move(task)));
                    };
                    TaskHandle handle = runtime_.spawn(
                        "cancelled",
                        [](std::shared_ptr<HttpClient> via, HttpRequest sent) -> Awaitable<void> {
                            auto answer = co_await via->send(std::move(sent));
                            (void)answer;
                        }(through, std::move(post)));
                    while (server_->requests().empty()) std::this_thread::sleep_for(5ms);
                    auto beside = std::make_shared<Exchange>();
                    TaskHandle beside_task;
                    if (row.by == By::CancelBeside) {
                        beside_task = runtime_.spawn(
                            "beside",
                            [](std::shared_ptr<HttpClient> via,
                               std::shared_ptr<Exchange> out) -> Awaitable<void> {
                                *out = co_await run(via, request(Method::Get, "/beside"));
                            }(through, beside));
                        ASSERT_EQ(beside_arrived.get_future().wait_for(20s),
                                  std::future_status::ready);
                    }
                    handle.cancel();
                    ASSERT_TRUE(ended(handle));
                    if (row.by == By::CancelBeside) {
                        answer_beside.set_value();
                        ASSERT_TRUE(ended(beside_task));
                        EXPECT_EQ(beside->body, "beside");
                        // It went on the cancelled request's connection, while that was there.
                        const auto seen = server_->requests();
                        ASSERT_EQ(seen.size(), 2u);
                        EXPECT_EQ(seen[0].connection == seen[1].connection, seen[0].http2);
                    }
                    break;
                }
                case By::Drop: {
                    const Exchange out =
                        runtime_.block_on([](std::shared_ptr<HttpClient> via,
                                             HttpRequest sent) -> Awaitable<Exchange> {
                            Exchange seen;
                            auto answer = co_await via->send(std::move(sent));
                            if (!answer) {
                                seen.failure = answer.error();
                                co_return seen;
                            }
                            auto piece = co_await answer->next_chunk();
                            if (piece && *piece)
                                seen.body.assign((*piece)->begin(), (*piece)->end());
                            co_return seen;  // the answer is dropped with its body unread
                        }(through, std::move(post)));
                    ASSERT_FALSE(out.failure) << out.failure->message;
                    EXPECT_FALSE(out.body.empty());
                    break;
                }
                case By::Limit: {
                    const Exchange out = exchange(through, std::move(post));
                    ASSERT_TRUE(out.failure);
                    EXPECT_EQ(out.failure->limit, row.limit) << out.failure->message;
                    break;
                }
                case By::Whole: {
                    const Exchange out = exchange(through, std::move(post));
                    ASSERT_FALSE(out.failure) << out.failure->message;
                    EXPECT_EQ(out.body, "whole");
                    break;
                }
            }
            // The server hears the request given up: its stream reset, or its connection closed.
            if (row.by != By::Whole) {
                EXPECT_TRUE(server_->wait_let_go(1)) << "the server still holds the request";
            }

            server_->end_connections(way.ending);
            HttpRequest next = request(Method::Post, "/next");
            next.body = bytes_of("next");
            next.resend_after_lost_connection = false;
            const Exchange after = exchange(through, std::move(next));
            EXPECT_FALSE(after.failure) << after.failure->message;
            EXPECT_EQ(after.body, "plain");
            const auto seen = server_->requests();
            EXPECT_EQ(
                std::count_if(seen.begin(), seen.end(),
                              [](const RecordedRequest& one) { return one.target == "/next"; }),
                1);
        }
    }
}

TEST_F(HttpClientTest, RefusesHeadersThatCouldSplitTheRequest) {
    auto through = client();
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"x-a", "1\r\nx-b: 2"},
                                                          {"bad name", "1"},
                                                          {"", "1"},
                                                          {"x-a", std::string("a\0b", 3)},
                                                          {"x-a", "a\x01b"},
                                                          {"x-a", "a\x7f"}}) {
        HttpRequest get = request(Method::Get, "/");
        get.headers = {{name, value}};
        const Exchange out = exchange(through, std::move(get));
        ASSERT_TRUE(out.failure);
        EXPECT_EQ(out.failure->limit, TransferError::Limit::Invalid);
    }
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpClientTest, RedirectsAreHandedBackUnlessFollowing) {
    server_->set_handler([](const RecordedRequest& seen) {
        if (seen.target == "/moved")
            return TestReply{.status = 302, .headers = {{"Location", "/new"}}};
        return TestReply{.body = "arrived"};
    });
    const Exchange kept = exchange(client(), request(Method::Get, "/moved"));
    EXPECT_EQ(kept.status, 302);
    EXPECT_EQ(server_->requests().size(), 1u);
    const Exchange followed =
        exchange(client({.redirects = RedirectPolicy::Follow}), request(Method::Get, "/moved"));
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "arrived");
}

TEST_F(HttpClientTest, AnHttpsOnlyClientIsNeverLedOffHttps) {
    server_->set_handler([](const RecordedRequest& seen) {
        if (seen.target == "/secure")
            return TestReply{.status = 301, .headers = {{"Location", "/new"}}};
        if (seen.target == "/downgrade")
            return TestReply{.status = 302,
                             .headers = {{"Location", "http://" + std::string(kHost) + "/new"}}};
        return TestReply{.body = "arrived"};
    });
    const auto https_only = client({.redirects = RedirectPolicy::FollowHttpsOnly});
    const Exchange followed = exchange(https_only, request(Method::Get, "/secure"));
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "arrived");
    const Exchange kept = exchange(https_only, request(Method::Get, "/downgrade"));
    EXPECT_EQ(kept.status, 302);
    EXPECT_EQ(server_->requests().size(), 3u);
}

// The one redirect follower, given words to fail with and a clock: each kind of redirect it will
// not follow fails in those words, and the hops share one deadline read on the given clock.
TEST_F(HttpClientTest, TheRedirectFollowerFailsInTheCallersWordsAndKeepsOneDeadline) {
    server_->set_handler([](const RecordedRequest& seen) {
        const auto to = [](std::string location) {
            return TestReply{.status = 307, .headers = {{"Location", std::move(location)}}};
        };
        if (seen.target == "/loop") return to("/loop");
        if (seen.target == "/bad") return to("https://[::1");
        if (seen.target == "/ftp") return to("ftp://example.com/");
        if (seen.target == "/one") return to("/two");
        if (seen.target == "/two") return to("/three");
        if (seen.target == "/three") return to("/four");
        return TestReply{.body = "arrived"};
    });
    using Clock = RedirectOptions::Clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point now = start;
    std::vector<std::chrono::milliseconds> budgets;
    const auto through = client();
    const SendOnce hop = [&](HttpRequest request) {
        budgets.push_back(request.total_timeout.value_or(std::chrono::milliseconds(-1)));
        now += std::chrono::seconds(4);  // every hop takes four seconds on this clock
        return through->send(std::move(request));
    };
    const RedirectOptions options{
        .limit = 3,
        .fail_with = RedirectTexts{.too_many = "too many",
                                   .bad_location = "bad target",
                                   .scheme_refused = "not http",
                                   .timed_out = "out of time"},
        .deadline = start + std::chrono::seconds(10),
        .now = [&now] { return now; },
    };
    struct Case {
        const char* path;
        RedirectError::Kind kind;
        std::string message_start;
        std::size_t hops;
    };
    const std::vector<Case> cases = {
        {"/bad", RedirectError::Kind::BadLocation, "bad target: ", 1},
        {"/ftp", RedirectError::Kind::SchemeRefused, "not http", 1},
        {"/one", RedirectError::Kind::TimedOut, "out of time", 3},
    };
    const auto follow = [](const SendOnce& send, HttpRequest request,
                           const RedirectOptions& with) -> Awaitable<std::optional<RedirectError>> {
        auto answer = co_await follow_redirects(send, std::move(request), with);
        if (answer) co_return std::nullopt;
        co_return std::move(answer).error();
    };
    for (const Case& one : cases) {
        now = start;
        budgets.clear();
        const auto failed = runtime_.block_on(follow(hop, request(Method::Get, one.path), options));
        ASSERT_TRUE(failed) << one.path;
        EXPECT_EQ(failed->kind, one.kind) << one.path;
        EXPECT_TRUE(failed->message.starts_with(one.message_start)) << failed->message;
        EXPECT_EQ(budgets.size(), one.hops) << one.path;
    }
    // What is left of the deadline goes with each hop: 10 s, then 6 s, then 2 s.
    EXPECT_EQ(budgets,
              (std::vector<std::chrono::milliseconds>{
                  std::chrono::seconds(10), std::chrono::seconds(6), std::chrono::seconds(2)}));
    // Past the limit, after exactly `limit` redirects followed.
    RedirectOptions unhurried = options;
    unhurried.deadline.reset();
    budgets.clear();
    const auto looped = runtime_.block_on(follow(hop, request(Method::Get, "/loop"), unhurried));
    ASSERT_TRUE(looped);
    EXPECT_EQ(looped->kind, RedirectError::Kind::TooMany);
    EXPECT_EQ(looped->message, "too many");
    EXPECT_EQ(budgets.size(), 4u);
}

TEST_F(HttpClientTest, ATransferThatOnlyTricklesIsAbandoned) {
    server_->set_handler(
        [](const RecordedRequest&) { return TestReply{.action = TestReply::Action::Stall}; });
    const Exchange slow =
        exchange(client({.low_speed = LowSpeedLimit{.bytes_per_second = 1, .duration = 1s}}),
                 request(Method::Get, "/"));
    ASSERT_TRUE(slow.failure.has_value());
    EXPECT_TRUE(slow.failure->timed_out());
}

TEST_F(HttpClientTest, CookiesOfAnswersGoBackFromTheJar) {
    server_->set_handler([](const RecordedRequest& seen) {
        if (seen.target == "/login") {
            return TestReply{.status = 302,
                             .headers = {{"Set-Cookie", "sid=s1; Path=/; Secure; HttpOnly"},
                                         {"Set-Cookie", "pref=dark"}}};
        }
        return TestReply{};
    });
    auto jar = std::make_shared<CookieJar>();
    auto through = client({.cookie_jar = jar});
    EXPECT_EQ(exchange(through, request(Method::Get, "/login")).status, 302);
    EXPECT_EQ(exchange(through, request(Method::Get, "/next")).status, 200);
    const auto seen = server_->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].all("cookie").empty());
    EXPECT_EQ(seen[1].all("cookie"), std::vector<std::string>{"sid=s1; pref=dark"});
}

TEST_F(HttpClientTest, ChunkedAndClosedBodiesArriveWhole) {
    std::string body;
    for (int i = 0; i < 50000; ++i) body += static_cast<char>('a' + i % 26);
    server_->set_handler([&body](const RecordedRequest& seen) {
        TestReply reply{.body = body};
        reply.framing =
            seen.target == "/chunked" ? TestReply::Framing::Chunked : TestReply::Framing::Close;
        reply.chunk_bytes = 777;
        return reply;
    });
    auto through = client();
    EXPECT_EQ(exchange(through, request(Method::Get, "/chunked")).body, body);
    EXPECT_EQ(exchange(through, request(Method::Get, "/closed")).body, body);
}

// A task that reads slower than the network holds at most about kMaxPendingBodyBytes of the body:
// the transfer pauses meanwhile, and the pause is neither a stalled server nor a slow transfer.
// The limits are seconds long, so that a loaded machine never makes the server itself that slow;
// the reader stops for longer still.
constexpr std::chrono::seconds kSlowReaderLimit{5};

TEST_F(HttpClientTest, AReaderSlowerThanTheNetworkPausesTheTransfer) {
    std::string body(24 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 5);
    // Chunked, so that the head goes out before the body is copied.
    server_->set_handler([&body](const RecordedRequest&) {
        return TestReply{
            .body = body, .framing = TestReply::Framing::Chunked, .chunk_bytes = 1024 * 1024};
    });
    auto through = client(
        {.read_timeout = kSlowReaderLimit,
         .low_speed = LowSpeedLimit{.bytes_per_second = 1024, .duration = kSlowReaderLimit}});
    const auto read_slowly =
        [](std::shared_ptr<HttpClient> through,
           HttpRequest request) -> Awaitable<std::pair<Exchange, std::size_t>> {
        Exchange out;
        std::size_t largest = 0;
        auto sent = co_await through->send(std::move(request));
        if (!sent) {
            out.failure = sent.error();
            co_return std::pair{out, largest};
        }
        out.status = sent->status();
        for (int piece = 0;; ++piece) {
            // Twice the reader stops for longer than either limit allows the server to.
            if (piece == 1 || piece == 5) co_await sleep_for(kSlowReaderLimit + 1s);
            auto chunk = co_await sent->next_chunk();
            if (!chunk) {
                out.failure = chunk.error();
                co_return std::pair{out, largest};
            }
            if (!*chunk) co_return std::pair{out, largest};
            largest = std::max(largest, (*chunk)->size());
            out.body.append((*chunk)->begin(), (*chunk)->end());
        }
    };
    const auto [slow, largest] = runtime_.block_on(read_slowly(through, request(Method::Get, "/")));
    ASSERT_FALSE(slow.failure.has_value()) << slow.failure->message;
    EXPECT_EQ(slow.status, 200);
    EXPECT_TRUE(slow.body == body) << slow.body.size() << " bytes of " << body.size();
    // What waited for the reader: the held bytes and at most one more piece of libcurl's.
    EXPECT_LE(largest, detail::kMaxPendingBodyBytes + 1024 * 1024);
}

struct LimitCase {
    std::string name;
    TestReply::Framing framing;
    std::size_t body_bytes;
    bool fits;
};

TEST_F(HttpClientTest, TheBodyLimitHoldsAtItsEdgeAnnouncedOrNot) {
    constexpr std::uint64_t kLimit = 100000;
    const std::vector<LimitCase> cases = {
        {"announced, at the limit", TestReply::Framing::Length, kLimit, true},
        {"announced, one over", TestReply::Framing::Length, kLimit + 1, false},
        {"chunked, at the limit", TestReply::Framing::Chunked, kLimit, true},
        {"chunked, one over", TestReply::Framing::Chunked, kLimit + 1, false},
        {"until close, one over", TestReply::Framing::Close, kLimit + 1, false},
    };
    for (const LimitCase& one : cases) {
        server_->set_handler([&one](const RecordedRequest&) {
            return TestReply{.body = std::string(one.body_bytes, 'x'),
                             .framing = one.framing,
                             .chunk_bytes = 4096};
        });
        HttpRequest get = request(Method::Get, "/");
        get.body_limit = kLimit;
        const Exchange out = exchange(client(), std::move(get));
        EXPECT_EQ(out.status, 200) << one.name;
        if (one.fits) {
            EXPECT_FALSE(out.failure) << one.name;
            EXPECT_EQ(out.body.size(), one.body_bytes) << one.name;
        } else {
            ASSERT_TRUE(out.failure) << one.name;
            EXPECT_EQ(out.failure->limit, TransferError::Limit::BodyLimit) << one.name;
            EXPECT_EQ(out.failure->phase, TransferError::Phase::Receive) << one.name;
            EXPECT_LE(out.body.size(), kLimit) << one.name;
        }
    }
    // An announced length beyond the limit fails before any body byte is handed over.
    server_->set_handler([](const RecordedRequest&) {
        return TestReply{.body = std::string(10, 'x'), .announced_length = 100001};
    });
    HttpRequest lying = request(Method::Get, "/");
    lying.body_limit = kLimit;
    const Exchange out = exchange(client(), std::move(lying));
    ASSERT_TRUE(out.failure);
    EXPECT_EQ(out.failure->limit, TransferError::Limit::BodyLimit);
    EXPECT_TRUE(out.body.empty());
}

// A body that passes the limit in the piece the transfer held back for a reader that was away: the
// piece is refused when the reader comes back and lets the transfer go on, and the transfer fails
// there (libcurl drops a piece its callback refuses on resuming, and would end the transfer as a
// success, the body cut at the limit). The reader stays away well past the time the body takes to
// arrive, so that the transfer has held the piece back; a reader back sooner meets the refusal
// as the piece arrives, which must fail the same way.
TEST_F(HttpClientTest, ABodyThatPassesTheLimitWhileTheReaderIsAwayFails) {
    constexpr std::uint64_t kLimit = detail::kMaxPendingBodyBytes;
    struct Case {
        const char* name;
        HttpsTestServer::Protocol protocol;
        TestReply::Framing framing;
    };
    const Case cases[] = {
        {"HTTP/1.1, chunked", HttpsTestServer::Protocol::Http1, TestReply::Framing::Chunked},
        {"HTTP/1.1, until close", HttpsTestServer::Protocol::Http1, TestReply::Framing::Close},
        {"HTTP/2", HttpsTestServer::Protocol::Http2, TestReply::Framing::Length},
    };
    const std::string body(kLimit + 1, 'x');
    for (const Case& one : cases) {
        serve(HttpsTestServer::OnConnect::Serve, std::nullopt, one.protocol);
        // Pieces that meet the limit exactly: the one past it comes alone.
        server_->set_handler([&](const RecordedRequest&) {
            return TestReply{.body = body, .framing = one.framing, .chunk_bytes = 64 * 1024};
        });
        HttpRequest get = request(Method::Get, "/");
        get.body_limit = kLimit;
        const Exchange out = runtime_.block_on(run(client(), std::move(get), 1s));
        EXPECT_EQ(out.status, 200) << one.name;
        if (!out.failure) {
            ADD_FAILURE() << one.name << ": " << out.body.size() << " bytes, as a success";
            continue;
        }
        EXPECT_EQ(out.failure->limit, TransferError::Limit::BodyLimit)
            << one.name << ": " << out.failure->message;
        EXPECT_LE(out.body.size(), kLimit) << one.name;
    }
}

// The one loop that reads a whole body: each kind of ending comes back typed, with the options'
// text for a body past a limit and nothing handed on past it.
struct BodyCase {
    const char* name;
    TestReply reply;
    std::uint64_t request_limit;
    BodyOptions options;
    bool sink_refuses;
    std::optional<BodyError::Kind> failure;  // none: the whole body arrives
    std::string message;                     // the failure's text, when it is not the transfer's
};

TEST_F(HttpClientTest, OneLoopReadsAWholeBodyAndTypesItsFailures) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::string body(50000, 'b');
    const std::vector<BodyCase> cases = {
        {"chunked, at the options' limit",
         {.body = body, .framing = TestReply::Framing::Chunked, .chunk_bytes = 777},
         kMax,
         {.limit = body.size(), .too_large = "too big"},
         false,
         std::nullopt,
         ""},
        {"chunked, one past the options' limit",
         {.body = body, .framing = TestReply::Framing::Chunked, .chunk_bytes = 777},
         kMax,
         {.limit = body.size() - 1, .too_large = "too big"},
         false,
         BodyError::Kind::TooLarge,
         "too big"},
        {"announced past the options' limit",
         {.body = body},
         kMax,
         {.limit = body.size() - 1, .too_large = "too big"},
         false,
         BodyError::Kind::TooLarge,
         "too big"},
        {"past the request's limit, in the options' words",
         {.body = body},
         body.size() - 1,
         {.too_large = "too big"},
         false,
         BodyError::Kind::TooLarge,
         "too big"},
        {"past the request's limit, in the transfer's words",
         {.body = body, .framing = TestReply::Framing::Chunked},
         body.size() - 1,
         {},
         false,
         BodyError::Kind::TooLarge,
         ""},
        {"a body cut short",
         {.body = "short", .announced_length = 100},
         kMax,
         {},
         false,
         BodyError::Kind::Transfer,
         ""},
        {"the sink refuses", {.body = body}, kMax, {}, true, BodyError::Kind::Sink, "sink full"},
    };
    for (const BodyCase& one : cases) {
        server_->set_handler([&one](const RecordedRequest&) { return one.reply; });
        HttpRequest get = request(Method::Get, "/");
        get.body_limit = one.request_limit;
        struct Seen {
            std::string body;
            Result<void, BodyError> read;
        };
        const auto read = [](std::shared_ptr<HttpClient> through, HttpRequest sent_request,
                             const BodyCase& test) -> Awaitable<Seen> {
            Seen seen;
            auto sent = co_await through->send(std::move(sent_request));
            if (!sent) co_return Seen{"", std::unexpected(BodyError{.message = "no head"})};
            const BodySink sink = [&seen, &test](Bytes piece) -> Status {
                if (test.sink_refuses) return fail("sink full");
                seen.body.append(piece.begin(), piece.end());
                return {};
            };
            seen.read = co_await read_body(*sent, sink, test.options);
            co_return seen;
        };
        const Seen seen = runtime_.block_on(read(client(), std::move(get), one));
        if (!one.failure) {
            EXPECT_TRUE(seen.read) << one.name << ": " << seen.read.error().message;
            EXPECT_EQ(seen.body, body) << one.name;
            continue;
        }
        ASSERT_FALSE(seen.read) << one.name;
        EXPECT_EQ(seen.read.error().kind, *one.failure) << one.name;
        if (!one.message.empty()) {
            EXPECT_EQ(seen.read.error().message, one.message) << one.name;
        }
        EXPECT_FALSE(seen.read.error().message.empty()) << one.name;
        if (one.failure == BodyError::Kind::TooLarge) {
            EXPECT_LE(seen.body.size(), body.size() - 1) << one.name;
        }
    }
}

// --- Failures, as facts ---

TEST_F(HttpClientTest, AResetAfterTheRequestIsAResetOnTheOpenConnection) {
    server_->set_handler(
        [](const RecordedRequest&) { return TestReply{.action = TestReply::Action::Reset}; });
    const Exchange out = exchange(client(), request(Method::Post, "/pq/batch"));
    ASSERT_TRUE(out.failed_before_head);
    EXPECT_EQ(out.failure->phase, TransferError::Phase::Send);
    // The reset reaches libcurl as a reset read or as a broken pipe, by the timing.
    EXPECT_TRUE(out.failure->os_error == ECONNRESET || out.failure->os_error == EPIPE)
        << out.failure->os_error << ": " << out.failure->message;
    EXPECT_FALSE(out.failure->while_connecting());
}

// libcurl sends a request again by itself on a new connection when an HTTP/2 connection refused
// its stream unprocessed; the new connection may speak HTTP/1.1 (servers behind one name differ).
// The request sent again there carries nothing the client set for HTTP/2: its answer ends at its
// length, and the connection stays for the next request. (Were the answer read to the
// connection's close, the call would end only with a time-out, and the connection with it.)
TEST_F(HttpClientTest, ARequestSentAgainOnHttp1KeepsNothingSetForHttp2) {
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "kept HTTP/2 connection" : "new HTTP/2 connection");
        server_.reset();
        server_ = std::make_unique<HttpsTestServer>(
            HttpsTestServer::Options{.certificate = ca_.issue({std::string(kHost)}),
                                     .protocol = HttpsTestServer::Protocol::Http2,
                                     .later_connections = HttpsTestServer::Protocol::Http1});
        server_->set_handler([](const RecordedRequest& seen) {
            if (seen.http2 && seen.method == "POST") {
                return TestReply{.action = TestReply::Action::RefuseStream};
            }
            return TestReply{.body = "plain " + seen.target};
        });
        // The time-out is a safety net: the answer comes in milliseconds.
        auto through = client({.total_timeout = 10s});
        if (kept) {
            ASSERT_EQ(exchange(through, request(Method::Get, "/warm")).body, "plain /warm");
        }
        HttpRequest post = request(Method::Post, "/pq/batch");
        post.body = bytes_of(std::string(256 * 1024, 'r'));
        const Exchange out = exchange(through, std::move(post));
        EXPECT_FALSE(out.failure) << out.failure->message;
        EXPECT_EQ(out.body, "plain /pq/batch");
        EXPECT_EQ(exchange(through, request(Method::Get, "/next")).body, "plain /next");

        const auto seen = server_->requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(server_->connections(), 2u);
        EXPECT_EQ(seen.back().target, "/next");
        EXPECT_FALSE(seen.back().http2);
        EXPECT_EQ(seen.back().connection, 1u);
        EXPECT_EQ(seen.back().on_connection, 1u);
    }
}

// libcurl sends a request again by itself, on a new connection, when the kept-alive connection it
// reused ends before any answer; the server may have read it by then. A request that may not be
// resent fails instead, as the lost connection's failure, and reaches the server once.
TEST_F(HttpClientTest, ARequestIsResentAfterALostKeptConnectionOnlyWhenAllowed) {
    for (const auto lost : {TestReply::Action::CloseSilently, TestReply::Action::Reset}) {
        for (const bool allowed : {false, true}) {
            SCOPED_TRACE(std::string(lost == TestReply::Action::Reset ? "reset" : "closed") +
                         (allowed ? ", resending allowed" : ", sent once"));
            serve(HttpsTestServer::OnConnect::Serve);
            server_->set_handler([lost](const RecordedRequest& seen) {
                if (seen.connection == 0 && seen.on_connection == 0) {
                    return TestReply{.body = "warm"};
                }
                if (seen.on_connection > 0) return TestReply{.action = lost};
                return TestReply{.body = "on a new connection"};
            });
            auto through = client();
            ASSERT_EQ(exchange(through, request(Method::Get, "/warm")).body, "warm");
            HttpRequest post = request(Method::Post, "/pq/batch");
            post.body = bytes_of("once");
            post.resend_after_lost_connection = allowed;
            const Exchange out = exchange(through, std::move(post));
            const auto seen = server_->requests();
            if (allowed) {
                EXPECT_EQ(out.body, "on a new connection");
                EXPECT_EQ(seen.size(), 3u);
                continue;
            }
            ASSERT_TRUE(out.failed_before_head) << out.body;
            EXPECT_TRUE(out.failure->resend_refused) << out.failure->message;
            EXPECT_TRUE(out.failure->closed_before_answer()) << out.failure->message;
            EXPECT_EQ(out.failure->phase, TransferError::Phase::Send);
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_EQ(seen[1].body, "once");
        }
    }
}

// Failures of the answer itself, not of the connection: the client's own cap on a head that never
// ends, and a TLS record the client refuses with a fatal alert (libcurl gives no errno for either).
TEST_F(HttpClientTest, AnAnswerTheClientRefusesIsNotAClosedConnection) {
    server_->set_handler([](const RecordedRequest& seen) {
        return TestReply{.action = seen.target == "/endless" ? TestReply::Action::EndlessHead
                                                             : TestReply::Action::CorruptRecord};
    });
    const Exchange endless = exchange(client(), request(Method::Get, "/endless"));
    ASSERT_TRUE(endless.failed_before_head);
    EXPECT_EQ(endless.failure->limit, TransferError::Limit::HeadLimit) << endless.failure->message;
    EXPECT_EQ(endless.failure->phase, TransferError::Phase::Send);
    EXPECT_FALSE(endless.failure->closed_before_answer());
    EXPECT_FALSE(endless.failure->tls_failed());

    const Exchange corrupt = exchange(client(), request(Method::Get, "/corrupt"));
    ASSERT_TRUE(corrupt.failed_before_head);
    EXPECT_TRUE(corrupt.failure->tls_alert) << corrupt.failure->message;
    EXPECT_TRUE(corrupt.failure->tls_failed());
    EXPECT_EQ(corrupt.failure->os_error, 0);
    EXPECT_EQ(corrupt.failure->phase, TransferError::Phase::Send);
    EXPECT_FALSE(corrupt.failure->closed_before_answer());
    EXPECT_EQ(server_->requests().size(), 2u);
}

// A server's ways of leaving a request unanswered, each the same event on HTTP/1.1 and HTTP/2
// (where HTTP/1.1 has no words of its own for it, the server closes or resets the connection): the
// connection lost before the answer (a close, a reset, HTTP/2's GOAWAY and RST_STREAM, a reset
// under a head half sent), an answer the client refuses (a head past what the client holds, a
// record that does not decrypt). Each on a connection of its own and on one kept from an earlier
// request; the request is sent once.
struct UnansweredCase {
    std::string name;
    TestReply::Action action;
    bool lost;  // closed_before_answer() or system_reset()
    TransferError::Limit limit;
    bool tls_failed;
};

TEST_F(HttpClientTest, AnUnansweredRequestGivesTheSameFactsOnBothProtocols) {
    using Action = TestReply::Action;
    using Limit = TransferError::Limit;
    const std::vector<UnansweredCase> cases = {
        {"closed after the request was read", Action::CloseSilently, true, Limit::None, false},
        {"reset after the request was read", Action::Reset, true, Limit::None, false},
        {"GOAWAY naming the request, then closed", Action::GoAwayAfter, true, Limit::None, false},
        {"GOAWAY naming an earlier stream, then closed", Action::GoAwayBefore, true, Limit::None,
         false},
        {"its stream refused", Action::RefuseStream, true, Limit::None, false},
        {"its stream reset", Action::ResetStream, true, Limit::None, false},
        {"reset under a head half sent", Action::ResetInHead, true, Limit::None, false},
        {"a head that never ends", Action::EndlessHead, false, Limit::HeadLimit, false},
        {"a record that does not decrypt", Action::CorruptRecord, false, Limit::None, true},
    };
    for (const auto protocol :
         {HttpsTestServer::Protocol::Http1, HttpsTestServer::Protocol::Http2}) {
        const bool http2 = protocol == HttpsTestServer::Protocol::Http2;
        for (const UnansweredCase& one : cases) {
            for (const bool kept : {false, true}) {
                SCOPED_TRACE(one.name + (http2 ? ", HTTP/2" : ", HTTP/1.1") +
                             (kept ? ", kept connection" : ", new connection"));
                serve(HttpsTestServer::OnConnect::Serve, std::nullopt, protocol);
                server_->set_handler([&one](const RecordedRequest& seen) {
                    if (seen.target == "/warm") return TestReply{.body = "warm"};
                    return TestReply{.action = one.action};
                });
                auto through = client();
                // A runtime of its own: no connection of an earlier case is at hand.
                AsyncRuntime runtime;
                if (kept) {
                    ASSERT_EQ(runtime.block_on(run(through, request(Method::Get, "/warm"))).body,
                              "warm");
                }
                HttpRequest get = request(Method::Get, "/pq/advert");
                get.resend_after_lost_connection = false;
                const Exchange out = runtime.block_on(run(through, std::move(get)));
                ASSERT_TRUE(out.failed_before_head) << out.status;
                const TransferError& failure = *out.failure;
                EXPECT_EQ(failure.http2, http2) << failure.message;
                EXPECT_EQ(failure.closed_before_answer() || failure.system_reset(), one.lost)
                    << failure.message;
                EXPECT_EQ(failure.limit, one.limit) << failure.message;
                EXPECT_EQ(failure.tls_failed(), one.tls_failed) << failure.message;
                EXPECT_EQ(failure.phase, TransferError::Phase::Send);
                std::size_t deliveries = 0;
                for (const RecordedRequest& seen : server_->requests()) {
                    EXPECT_EQ(seen.http2, http2);
                    if (seen.target == "/pq/advert") ++deliveries;
                }
                EXPECT_EQ(deliveries, 1u);
            }
        }
    }
}

// A failure's text says what happened where the client words it: a stream the server refused
// unprocessed, on a connection of the request's own or on a kept one, is no lost connection; a
// connection reset under a head half read is no head that libcurl refused; a kept connection lost
// before any answer and a head refused keep their words. (Elsewhere the text is libcurl's own.)
struct TextCase {
    std::string name;
    HttpsTestServer::Protocol protocol;
    TestReply::Action action;
    bool kept;
    std::string says;  // the text's beginning
};

TEST_F(HttpClientTest, AFailuresTextSaysWhatHappened) {
    using Action = TestReply::Action;
    constexpr auto kHttp1 = HttpsTestServer::Protocol::Http1;
    constexpr auto kHttp2 = HttpsTestServer::Protocol::Http2;
    const std::string refused = "the server refused the request's HTTP/2 stream unprocessed";
    const std::string lost = "the reused connection was lost before any answer";
    const std::vector<TextCase> cases = {
        {"HTTP/2, its stream refused on a new connection", kHttp2, Action::RefuseStream, false,
         refused},
        {"HTTP/2, its stream refused on a kept connection", kHttp2, Action::RefuseStream, true,
         refused},
        {"HTTP/2, a reset under a head half read on a kept connection", kHttp2, Action::ResetInHead,
         true, "the connection was lost while the answer's head was arriving"},
        {"HTTP/2, a head that never ends on a kept connection", kHttp2, Action::EndlessHead, true,
         "the answer's head was refused by libcurl's HTTP/2 layer"},
        {"HTTP/2, a kept connection reset", kHttp2, Action::Reset, true, lost},
        {"HTTP/1.1, a kept connection closed", kHttp1, Action::CloseSilently, true, lost},
        {"HTTP/1.1, a kept connection reset", kHttp1, Action::Reset, true, lost},
    };
    for (const TextCase& one : cases) {
        SCOPED_TRACE(one.name);
        serve(HttpsTestServer::OnConnect::Serve, std::nullopt, one.protocol);
        server_->set_handler([&one](const RecordedRequest& seen) {
            if (seen.target == "/warm") return TestReply{.body = "warm"};
            return TestReply{.action = one.action};
        });
        auto through = client();
        // A runtime of its own: no connection of an earlier case is at hand.
        AsyncRuntime runtime;
        if (one.kept) {
            ASSERT_EQ(runtime.block_on(run(through, request(Method::Get, "/warm"))).body, "warm");
        }
        HttpRequest get = request(Method::Get, "/pq/advert");
        get.resend_after_lost_connection = false;
        const Exchange out = runtime.block_on(run(through, std::move(get)));
        ASSERT_TRUE(out.failed_before_head) << out.status;
        EXPECT_TRUE(out.failure->message.starts_with(one.says)) << out.failure->message;
    }
}

TEST_F(HttpClientTest, AnAnswerThatNeverComesEndsByTheLimitThatRanOut) {
    server_->set_handler([](const RecordedRequest& seen) {
        if (seen.target == "/warm") return TestReply{};
        return TestReply{.action = TestReply::Action::Stall};
    });
    // On a connection that is up already, so that the time-out can only run out after the request
    // went out, however slow the handshake would be.
    auto warm = client();
    ASSERT_EQ(exchange(warm, request(Method::Get, "/warm")).status, 200);
    HttpRequest total = request(Method::Get, "/");
    total.total_timeout = 300ms;
    const Exchange by_total = exchange(warm, std::move(total));
    ASSERT_TRUE(by_total.failed_before_head);
    EXPECT_EQ(by_total.failure->limit, TransferError::Limit::TotalTimeout);
    EXPECT_EQ(by_total.failure->phase, TransferError::Phase::Send);

    const Exchange by_silence =
        exchange(client({.read_timeout = 300ms}), request(Method::Get, "/"));
    ASSERT_TRUE(by_silence.failed_before_head);
    EXPECT_EQ(by_silence.failure->limit, TransferError::Limit::ReadTimeout);
}

TEST_F(HttpClientTest, AServerThatNeverSpeaksTlsTimesOutWhileConnecting) {
    serve(HttpsTestServer::OnConnect::NeverSpeak);
    const Exchange out = exchange(client({.connect_timeout = 300ms}), request(Method::Get, "/"));
    ASSERT_TRUE(out.failed_before_head);
    EXPECT_EQ(out.failure->limit, TransferError::Limit::ConnectTimeout);
    EXPECT_TRUE(out.failure->while_connecting());
    // A shorter time-out of the request's own runs out first, and says so.
    HttpRequest total = request(Method::Get, "/");
    total.total_timeout = 200ms;
    const Exchange shorter = exchange(client({.connect_timeout = 20s}), std::move(total));
    EXPECT_EQ(shorter.failure->limit, TransferError::Limit::TotalTimeout);
}

TEST_F(HttpClientTest, ConnectionFailuresHappenWhileConnecting) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        TransferError::Phase phase;
        int curl_code;
    };
    const std::vector<Case> cases = {
        {"a certificate of no trusted CA",
         [this] {
             serve(HttpsTestServer::OnConnect::Serve,
                   testing::TestCa::self_signed({std::string(kHost)}));
         },
         TransferError::Phase::Tls, CURLE_PEER_FAILED_VERIFICATION},
        {"a certificate for another name",
         [this] { serve(HttpsTestServer::OnConnect::Serve, ca_.issue({"other.example"})); },
         TransferError::Phase::Tls, CURLE_PEER_FAILED_VERIFICATION},
        {"a failing resolver", [this] { fail_lookups_ = true; }, TransferError::Phase::Resolve,
         CURLE_COULDNT_RESOLVE_HOST},
    };
    for (const Case& one : cases) {
        fail_lookups_ = false;
        one.arrange();
        const Exchange out = exchange(client(), request(Method::Get, "/"));
        ASSERT_TRUE(out.failed_before_head) << one.name;
        EXPECT_EQ(out.failure->phase, one.phase) << one.name << ": " << out.failure->message;
        EXPECT_EQ(out.failure->curl_code, one.curl_code)
            << one.name << ": " << out.failure->message;
    }
    // A closed port refuses the connection.
    const std::uint16_t port = server_->port();
    server_.reset();
    auto tweak = std::make_shared<testing::LocalServices>(ca_.root_pem());
    tweak->route(std::string(kHost), port);
    auto refused_client = *HttpClient::create({.tweak = tweak});
    const Exchange refused = exchange(refused_client, request(Method::Get, "/"));
    ASSERT_TRUE(refused.failed_before_head);
    EXPECT_EQ(refused.failure->phase, TransferError::Phase::Connect);
    EXPECT_EQ(refused.failure->curl_code, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(refused.failure->os_error, ECONNREFUSED);
}

// --- Cancellation and shutdown ---

TEST_F(HttpClientTest, ACancelledTaskStopsItsTransfer) {
    server_->set_handler(
        [](const RecordedRequest&) { return TestReply{.action = TestReply::Action::Stall}; });
    auto through = client();
    std::atomic<bool> ended = false;
    auto task = [](std::shared_ptr<HttpClient> via, std::atomic<bool>* done) -> Awaitable<void> {
        struct Mark {
            std::atomic<bool>* done;
            ~Mark() { *done = true; }
        } mark{done};
        auto sent = co_await via->send(request(Method::Get, "/"));
        (void)sent;
    };
    TaskHandle handle = runtime_.spawn("stalled", task(through, &ended));
    while (server_->requests().empty()) std::this_thread::sleep_for(5ms);
    handle.cancel();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ended);
}

TEST_F(HttpClientTest, ShuttingTheRuntimeDownAbandonsTransfersInFlight) {
    server_->set_handler(
        [](const RecordedRequest&) { return TestReply{.action = TestReply::Action::Stall}; });
    auto through = client();
    for (int i = 0; i < 4; ++i) {
        runtime_.spawn("stalled", [](std::shared_ptr<HttpClient> via) -> Awaitable<void> {
            auto sent = co_await via->send(request(Method::Get, "/"));
            (void)sent;
        }(through));
    }
    while (server_->requests().size() < 4) std::this_thread::sleep_for(5ms);
    runtime_.shutdown();  // must neither hang nor touch a transfer after it returns
}

// An engine that stops lets go of every transfer's completion, the ones its thread never took
// too: a completion holds its task, which holds the transfer, and one still held keeps all three
// alive for good. The rounds stop the engine right after asking, so that some stop before the
// thread takes the transfer (which, with no handle, it would fail at once and let go of).
TEST(TransferEngineStop, LetsGoOfATransferItsThreadNeverTook) {
    for (int round = 0; round < 300; ++round) {
        std::weak_ptr<detail::Transfer> seen;
        {
            boost::asio::io_context context;
            auto transfer = std::make_shared<detail::Transfer>(*Url::parse("https://127.0.0.1/"));
            seen = transfer;
            // As a task's completion does: it holds the task, whose frame holds the transfer.
            transfer->on_head = [task = transfer](detail::HeadOutcome) {};
            detail::TransferEngine::of(context).start(std::move(transfer));
        }  // the context stops its services: the engine
        ASSERT_TRUE(seen.expired()) << "round " << round;
    }
}

}  // namespace
}  // namespace tavro::net
