// The cloud commands through the headless command road, against real HTTPS servers on 127.0.0.1
// that stand in for the API and identity hosts (the test's own tweak routes the built-in names to
// them; the product has no such switch).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "cloud/cloud_commands.h"
#include "cloud/cloud_service.h"
#include "cloud/identity_link.h"
#include "cloud/pq_send.h"
#include "commands/product_router.h"
#include "config/service_hosts.h"
#include "support/https_test_server.h"
#include "support/local_services.h"
#include "support/road_fixture.h"
#include "support/test_ca.h"

namespace tavro::cloud {
namespace {

using testing::EarlyAnswer;
using testing::HttpsTestServer;
using testing::RecordedRequest;
using testing::TestReply;

// Held as std::string so the names can be handed to certificate issuing and to routing, and
// compared with the "host" field of each captured warning.
const std::string kApiHost(config::kApiHost);
const std::string kIdentityHost(config::kIdentityHost);
// One limit serves both directions: request bodies above it are refused at intake, and answers
// above it fail the call.
constexpr std::uint64_t kLimit = kPqByteLimit;

// A byte answer taken apart, or the error text.
struct Frame {
    // Empty on success; otherwise the whole reply when it lacks the "bytes:" prefix, or "short
    // frame" when fewer than four bytes follow it.
    std::string error;
    // Read from the first four bytes after the prefix, most significant byte first.
    std::uint32_t header_length = 0;
    // The JSON object the command puts before the body, such as
    // {"content_type":null,"status":204}.
    std::string header;
    // Everything after the header; empty when the answer had no body.
    std::string body;
};

// Splits a "bytes:" reply into its parts: a four-byte big-endian length, that many bytes of JSON
// header, then the body. For example, "bytes:" followed by 00 00 00 22 and a 34-byte JSON header
// gives header_length 34, that header, and an empty body. Any reply that is not bytes, such as
// "error:...", comes back whole in error, so a test can compare error with "" to assert success.
Frame decode(const std::string& reply) {
    Frame frame;
    if (!reply.starts_with("bytes:")) {
        frame.error = reply;
        return frame;
    }
    const std::string bytes = reply.substr(6);
    if (bytes.size() < 4) {
        frame.error = "short frame";
        return frame;
    }
    // Shifts in one byte at a time. The bytes 00 00 00 38 give 0x38, which is 56.
    for (int i = 0; i < 4; ++i) {
        frame.header_length = (frame.header_length << 8) | static_cast<unsigned char>(bytes[i]);
    }
    frame.header = bytes.substr(4, frame.header_length);
    frame.body = bytes.substr(4 + frame.header_length);
    return frame;
}

// Builds the JSON text of the tavro-request header. descriptor("GET", "/pq/advert") gives
// {"target":"api","method":"GET","path":"/pq/advert"}. extra is raw JSON members added after a
// comma, such as "idempotent":true. No value is escaped, so arguments must hold no quote or
// backslash.
std::string descriptor(std::string_view method, std::string_view path, std::string_view extra = "",
                       std::string_view target = "api") {
    std::string text = R"({"target":")" + std::string(target) + R"(","method":")" +
                       std::string(method) + R"(","path":")" + std::string(path) + "\"";
    if (!extra.empty()) text += "," + std::string(extra);
    return text + "}";
}

// Copies the characters byte for byte into the body type the page invoke takes.
platform::Bytes bytes_of(std::string_view text) {
    return platform::Bytes(text.begin(), text.end());
}

// The identity service's side as the identity subsystem will give it: a client for the identity
// origin, and a record of what the bridge asked of it.
class TestIdentityLink final : public IdentityLink {
public:
    // Builds a single identity endpoint with its own cookie jar, the cloud client's timeouts, and
    // an Accept header. It shares the switching tweak so identity requests follow the same routing
    // as API requests. The URL parse and the client creation are dereferenced unchecked, so both
    // must succeed.
    explicit TestIdentityLink(std::shared_ptr<const net::TransferTweak> tweak) {
        auto jar = std::make_shared<net::CookieJar>();
        net::HttpClientSettings settings;
        settings.connect_timeout = std::chrono::seconds(20);
        settings.total_timeout = std::chrono::seconds(40);
        settings.cookie_jar = jar;
        settings.default_headers = {{"Accept", "*/*"}};
        settings.tweak = std::move(tweak);
        endpoint_ = std::make_shared<const IdentityEndpoint>(IdentityEndpoint{
            *Url::parse(std::string(config::kIdentityOrigin) + "/"),
            std::string(config::kIdentityOrigin), *net::HttpClient::create(std::move(settings))});
    }

    // Returns the same endpoint on every load, so cookies set by one identity call are sent on the
    // next. Each load is counted, which lets tests check how many calls got as far as loading.
    Awaitable<std::shared_ptr<const IdentityEndpoint>> load_identity_session(AppHandle) override {
        loads_.fetch_add(1);
        co_return endpoint_;
    }

    // Records the cookie header the caller says was in force before the call, next to the one the
    // client's jar gives now. A save whose before and after are equal changed nothing.
    Awaitable<void> save_identity_session(AppHandle, std::shared_ptr<const IdentityEndpoint> client,
                                          std::optional<std::string> before) override {
        // Saves may come from the runtime's threads while the test thread reads them, so both
        // sides take the mutex.
        std::lock_guard lock(mutex_);
        saves_.push_back({before, identity_cookie_header(*client)});
        co_return;
    }

    // The cookie header before and after one identity call; nullopt means no header could be
    // formed, as with an empty jar.
    struct Save {
        std::optional<std::string> before;
        std::optional<std::string> after;
    };
    // Returns a copy under the lock, so the caller may keep it while more saves arrive.
    std::vector<Save> saves() const {
        std::lock_guard lock(mutex_);
        return saves_;
    }
    // Atomic, so it can be read without the mutex while loads continue.
    int loads() const { return loads_.load(); }
    // The endpoint every load returns; tests pass it straight to send_pq_request.
    const std::shared_ptr<const IdentityEndpoint>& endpoint() const { return endpoint_; }

private:
    // Built once in the constructor and never replaced.
    std::shared_ptr<const IdentityEndpoint> endpoint_;
    // Mutable so the const saves() can lock it.
    mutable std::mutex mutex_;
    std::vector<Save> saves_;
    // Kept apart from the mutex because loads only ever add one.
    std::atomic<int> loads_ = 0;
};

// The routes of every client the test's CloudService builds, switchable while the test runs.
// Every routing ever used stays alive: a running transfer may still point into it.
class SwitchingTweak final : public net::TransferTweak {
public:
    // Appends the new routing and never removes an old one, so a transfer set up under an earlier
    // routing still points into live memory.
    void use(std::shared_ptr<const net::TransferTweak> tweak) {
        std::lock_guard lock(mutex_);
        all_.push_back(std::move(tweak));
    }
    // The shared_ptr is copied under the lock and applied outside it, so a use() from another
    // thread cannot free the routing in mid-apply. use() must have run at least once first,
    // because back() on an empty vector is undefined; SetUp does this through serve_api before any
    // client exists.
    void apply(CURL* easy) const override {
        std::shared_ptr<const net::TransferTweak> current;
        {
            std::lock_guard lock(mutex_);
            current = all_.back();
        }
        current->apply(easy);
    }

private:
    // Mutable so the const apply() can lock it.
    mutable std::mutex mutex_;
    // The last element is the routing in force.
    std::vector<std::shared_ptr<const net::TransferTweak>> all_;
};

// Drives the cloud commands through the router against local HTTPS servers for the API and
// identity names. The shared tweak is what sends those names to the servers' ports.
class CloudRoad : public testing::RoadFixture {
protected:
    // Commands are registered here, before SetUp starts the router with them.
    CloudRoad() { register_cloud_commands(router_); }

    // The order matters. The identity server must exist before serve_api, which reads its port to
    // build the routes. The service is built with the switching tweak, so every client it makes
    // follows later calls to serve_api or fail_name_lookups. startup_cloud_init leaves the fixture
    // in cloud mode.
    void SetUp() override {
        start(router_);
        identity_server_ = std::make_unique<HttpsTestServer>(HttpsTestServer::Options{
            .certificate = ca_.issue({kIdentityHost}), .protocol = protocol_});
        serve_api(HttpsTestServer::OnConnect::Serve);
        service_ = std::make_shared<CloudService>(tweak_);
        app_->manage(service_);
        // As the setup step does before it registers the service.
        startup_cloud_init(app_->runtime(), *service_);
    }

    // A new API server that behaves as given from its first connection, and the routes to it.
    void serve_api(HttpsTestServer::OnConnect on_connect,
                   std::optional<testing::TestCertificate> certificate = std::nullopt) {
        // Without a certificate, the API server gets one from the test CA for the API name. A
        // self-signed one can be passed instead to make verification fail.
        api_ = std::make_unique<HttpsTestServer>(HttpsTestServer::Options{
            .certificate = certificate ? *certificate : ca_.issue({kApiHost}),
            .protocol = protocol_,
            .on_connect = on_connect});
        // The routes trust the test CA's root. That is why certificates it issues pass
        // verification and a self-signed one does not.
        auto routes = std::make_shared<testing::LocalServices>(ca_.root_pem());
        // The identity port is taken as it is now. A test that replaces the identity server must
        // call serve_api afterwards, or identity requests go to the old port.
        routes->route(kApiHost, api_->port()).route(kIdentityHost, identity_server_->port());
        // Takes effect for the next transfer of every client, including clients the service built
        // earlier.
        tweak_->use(std::move(routes));
    }

    // From now on every name lookup fails (and nothing is routed).
    void fail_name_lookups() {
        // Pushed as the newest routing, so from here on every transfer sees failing lookups.
        auto failing = std::make_shared<testing::LocalServices>(ca_.root_pem());
        failing->fail_name_lookups();
        tweak_->use(std::move(failing));
    }

    // Until an IdentityLink is managed, the identity target fails with the framework's "state not
    // managed" error. This link shares the tweak, so identity requests reach the identity server.
    std::shared_ptr<TestIdentityLink> add_identity_link() {
        auto link = std::make_shared<TestIdentityLink>(tweak_);
        app_->manage<IdentityLink>(link);
        return link;
    }

    // Sends the descriptor in the tavro-request header ahead of any extra headers, with a byte
    // body. The reply text is "bytes:" plus a frame, or "error:" plus a JSON string.
    std::string bytes_call(const std::string& request, platform::Bytes body = {},
                           platform::Headers extra = {}) {
        platform::Headers headers = {{"tavro-request", request}};
        headers.insert(headers.end(), extra.begin(), extra.end());
        return wait_reply(page().page_invoke_bytes("cloud_api_bytes", std::move(body), headers));
    }

    // The same command with a JSON body instead of bytes. The command accepts null or an array of
    // integers from 0 to 255 as bytes.
    std::string json_call(const std::string& request, const std::string& json_body) {
        return wait_reply(page().page_invoke("cloud_api_bytes", platform::JsonPayload{json_body},
                                             {{"tavro-request", request}}));
    }

    // What the test's servers speak; HTTP/2 is chosen by ALPN, as the service's servers do.
    HttpsTestServer::Protocol protocol_ = HttpsTestServer::Protocol::Http1;
    // Handed to the fixture's start in SetUp after the constructor registers the cloud commands on
    // it.
    commands::ProductRouter router_;
    // Issues the server certificates and supplies the root the routes trust.
    testing::TestCa ca_;
    // Created with the fixture, so the service and identity links built later all hold this same
    // object.
    std::shared_ptr<SwitchingTweak> tweak_ = std::make_shared<SwitchingTweak>();
    // Replaced by each serve_api; the old server and its connections go away with it.
    std::unique_ptr<HttpsTestServer> api_;
    std::unique_ptr<HttpsTestServer> identity_server_;
    // Managed by the app, so the commands reach it as state.
    std::shared_ptr<CloudService> service_;
};

// --- Cloud mode ---

TEST_F(CloudRoad, ModeCommandsSwitchAndReport) {
    // SetUp already ran the startup init, so the fixture begins in cloud mode.
    EXPECT_EQ(call("get_current_mode"), R"(ok:"\"cloud\"")");
    // Switching to none ignores the config, even an api_url that is not a URL.
    EXPECT_EQ(call("set_mode", R"({"mode":"none","config":{"api_url":"not a url"}})"), "ok:null");
    EXPECT_EQ(call("get_current_mode"), R"(ok:"\"none\"")");
    // With cloud mode off, both targets give the same refusal.
    EXPECT_EQ(bytes_call(descriptor("GET", "/pq/advert")), R"(error:"Cloud mode not initialized")");
    EXPECT_EQ(bytes_call(descriptor("GET", "/pq/advert", "", "identity")),
              R"(error:"Cloud mode not initialized")");
    EXPECT_EQ(call("set_mode", R"({"mode":"cl\\u006fud","config":{"apiUrl":"ignored"}})"),
              "ok:null");
    EXPECT_EQ(call("get_current_mode"), R"(ok:"\"cloud\"")");
}

// One set_mode argument text and the exact reply expected for it.
struct SetModeCase {
    std::string args;
    std::string reply;
};

// The rows pin down how set_mode reads its arguments. The mode match is exact: case, spaces and
// escapes all count, and the refused mode is quoted after decoding. config may be an object or a
// one-element array. Parse errors name the failing argument. The api_url row with another origin
// is refused with the origin rule's own message.
TEST_F(CloudRoad, SetModeReadsItsArgumentsAsTheRowSays) {
    // Prefix of every refusal that comes from reading the config argument; each row adds the
    // parser's message and the closing quote.
    const std::string config_error = "error:\"invalid args `config` for command `set_mode`: ";
    const std::vector<SetModeCase> cases = {
        {R"({"mode":"cloud","config":{}})", "ok:null"},
        {R"({"mode":"cloud","config":{"api_url":null,"other":[1]}})", "ok:null"},
        {R"({"mode":"cloud","config":["https://tavro.im"]})", "ok:null"},
        {R"({"mode":"cloud","config":[null]})", "ok:null"},
        {R"({"mode":"Cloud","config":{}})", R"(error:"Invalid mode: Cloud")"},
        {R"({"mode":"CLOUD","config":{}})", R"(error:"Invalid mode: CLOUD")"},
        {R"({"mode":" cloud","config":{}})", R"(error:"Invalid mode:  cloud")"},
        {R"({"mode":"","config":{}})", R"(error:"Invalid mode: ")"},
        {R"({"mode":"cl\"oud","config":{}})", R"(error:"Invalid mode: cl\"oud")"},
        {R"({"mode":"cloud\\","config":{}})", R"(error:"Invalid mode: cloud\\")"},
        {R"({"mode":"cl\\qoud","config":{}})", R"(error:"Invalid mode: cl\\qoud")"},
        {R"({"mode":"clo\nud","config":{}})", R"(error:"Invalid mode: clo\nud")"},
        {R"({"mode":"cloud","config":{"api_url":"https://example.com"}})",
         R"(error:"api_url https://example.com is not a Tavro API origin")"},
        {R"({"mode":"Cloud","config":null})",
         config_error + "invalid type: null, expected struct ModeConfig\""},
        {R"({"mode":"cloud","config":"https://tavro.im"})",
         config_error +
             "invalid type: string \\\"https://tavro.im\\\", expected struct ModeConfig\""},
        {R"({"mode":"cloud","config":[]})",
         config_error + "invalid length 0, expected struct ModeConfig with 1 element\""},
        {R"({"mode":"cloud","config":[null,null]})",
         config_error + "invalid length 2, expected fewer elements in array\""},
        {R"({"mode":"cloud","config":{"api_url":5}})",
         config_error + "invalid type: integer `5`, expected a string\""},
        {R"({"mode":"cloud"})", config_error + "command set_mode missing required key config\""},
        {R"({"mode":1,"config":{}})",
         "error:\"invalid args `mode` for command `set_mode`: invalid type: integer `1`, expected "
         "a "
         "string\""},
    };
    // Each row runs against the state the rows before it left, so a refused row must not change
    // the mode.
    for (const SetModeCase& one : cases)
        EXPECT_EQ(call("set_mode", one.args), one.reply) << one.args;
    // The refused switch to another origin left the last good one in force.
    EXPECT_EQ(call("get_current_mode"), R"(ok:"\"cloud\"")");
}

// Shows cookies living in the client's jar. They come back on later calls, survive a refused
// set_mode, and are dropped by any accepted switch on, since that builds a new client.
TEST_F(CloudRoad, CookiesComeBackUntilASwitchOnStartsAfresh) {
    // Sets the cookie only on a request that carried none, so an empty jar is seen again as a
    // fresh Set-Cookie.
    api_->set_handler([](const RecordedRequest& seen) {
        TestReply reply{.headers = {{"Content-Type", "application/octet-stream"}}};
        if (!seen.header("cookie"))
            reply.headers.emplace_back("Set-Cookie", "sid=s1; Path=/; Secure");
        return reply;
    });
    // Makes one request and returns the cookie header of the newest recorded request, or "(none)".
    const auto cookie_sent = [this] {
        EXPECT_EQ(decode(bytes_call(descriptor("GET", "/pq/advert"))).error, "");
        return api_->requests().back().header("cookie").value_or("(none)");
    };
    // The first call sends nothing and gets sid=s1. The second sends it back.
    EXPECT_EQ(cookie_sent(), "(none)");
    EXPECT_EQ(cookie_sent(), "sid=s1");
    // A refused switch keeps the client, and its cookies.
    EXPECT_NE(call("set_mode", R"({"mode":"cloud","config":{"api_url":"https://example.com"}})"),
              "ok:null");
    EXPECT_EQ(cookie_sent(), "sid=s1");
    // A switch on, even to the same origin, starts with an empty jar; so does off and on.
    EXPECT_EQ(call("set_mode", R"({"mode":"cloud","config":{}})"), "ok:null");
    // The new client starts with an empty jar, then picks the cookie up again on the following
    // call.
    EXPECT_EQ(cookie_sent(), "(none)");
    EXPECT_EQ(cookie_sent(), "sid=s1");
    EXPECT_EQ(call("set_mode", R"({"mode":"none","config":{}})"), "ok:null");
    EXPECT_EQ(call("set_mode", R"({"mode":"cloud","config":{}})"), "ok:null");
    // Off and on again also gives a new client with no cookies.
    EXPECT_EQ(cookie_sent(), "(none)");
}

// --- What goes out ---

TEST_F(CloudRoad, TheRequestCarriesExactlyTheHeadersItMay) {
    // A 2 MiB body, so the upload spans many writes and must arrive whole.
    const std::string body(2 * 1024 * 1024, 'q');
    // The descriptor asks for five headers. The test expects only X-PQ-SID and Content-Type
    // through, Origin replaced, and the page's x-other header dropped.
    const Frame frame = decode(bytes_call(
        descriptor("POST", "/pq/batch",
                   R"("headers":{"X-PQ-SID":"sid_1","Content-Type":"application/x-pq",)"
                   R"("Authorization":"Bearer x","Cookie":"a=b","Origin":"https://evil.example"})"),
        bytes_of(body), {{"x-other", "not passed on"}}));
    ASSERT_EQ(frame.error, "");
    // The first and only request this test has made so far.
    const RecordedRequest seen = api_->requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/pq/batch");
    EXPECT_EQ(seen.body, body);
    // all() returns every value of a header, so each of these checks also proves the header was
    // sent exactly once.
    EXPECT_EQ(seen.all("accept"), std::vector<std::string>{"*/*"});
    EXPECT_EQ(seen.all("content-type"), std::vector<std::string>{"application/x-pq"});
    EXPECT_EQ(seen.all("x-pq-sid"), std::vector<std::string>{"sid_1"});
    // The client sets Origin to the web origin, whatever the descriptor asked for.
    EXPECT_EQ(seen.all("origin"), std::vector<std::string>{std::string(config::kWebOrigin)});
    // None of these may reach the server: not libcurl's defaults such as User-Agent, Expect or
    // Accept-Encoding, not the refused descriptor headers, and not the command's own tavro-request
    // header.
    for (const char* absent : {"user-agent", "expect", "authorization", "cookie", "x-other",
                               "accept-encoding", "tavro-request"}) {
        EXPECT_TRUE(seen.all(absent).empty()) << absent;
    }
    // Without a type of its own a POST carries none (not libcurl's form type).
    ASSERT_EQ(decode(bytes_call(descriptor("POST", "/pq/0rtt"), bytes_of("x"))).error, "");
    // The second request is the 0rtt POST, sent with no descriptor headers.
    EXPECT_TRUE(api_->requests().at(1).all("content-type").empty());
}

// A 302 is not followed. It comes back framed like any other status, with a null content type
// because the reply had none, and only one request reaches the server.
TEST_F(CloudRoad, ARedirectComesBackAsItsOwnAnswer) {
    api_->set_handler([](const RecordedRequest&) {
        return TestReply{.status = 302, .headers = {{"Location", "https://tavro.im/elsewhere"}}};
    });
    const Frame frame = decode(bytes_call(descriptor("GET", "/pq/advert")));
    EXPECT_EQ(frame.header, R"({"content_type":null,"status":302})");
    EXPECT_EQ(api_->requests().size(), 1u);
}

// --- What comes back ---

TEST_F(CloudRoad, AnswersAreFramedWhateverTheirStatus) {
    // The advert gets a bodiless 204. Every other path gets a three-byte 200.
    api_->set_handler([](const RecordedRequest& seen) {
        if (seen.target == "/pq/advert") {
            return TestReply{.status = 204, .headers = {}};
        }
        return TestReply{.status = 200,
                         .headers = {{"Content-Type", "application/octet-stream"}},
                         .body = "\x01\x02\x03"};
    });
    // A POST, so the handler's 200 branch answers.
    const std::string octets = bytes_call(descriptor("POST", "/pq/batch"), bytes_of("in"));
    // The header JSON {"content_type":"application/octet-stream","status":200} is 56 characters
    // long, which is 0x38, the value of the four length bytes.
    EXPECT_EQ(octets.substr(6, 4), std::string("\0\0\0\x38", 4));
    EXPECT_EQ(decode(octets).header, R"({"content_type":"application/octet-stream","status":200})");
    EXPECT_EQ(decode(octets).body, "\x01\x02\x03");
    // The 204 answer has a 34-byte header, 0x22, and nothing after it.
    const std::string empty = bytes_call(descriptor("GET", "/pq/advert"));
    EXPECT_EQ(empty,
              "bytes:" + std::string("\0\0\0\x22", 4) + R"({"content_type":null,"status":204})");

    // A 500 is still a framed answer, not a command error; the status and body are passed on as
    // sent.
    api_->set_handler([](const RecordedRequest&) {
        return TestReply{
            .status = 500, .headers = {{"Content-Type", "text/plain"}}, .body = "broken"};
    });
    // The failing status shows up only inside the frame's header.
    const Frame failed = decode(bytes_call(descriptor("GET", "/pq/advert")));
    EXPECT_EQ(failed.header, R"({"content_type":"text/plain","status":500})");
    EXPECT_EQ(failed.body, "broken");
}

// Content-Type passes only when every byte is printable ASCII or a tab. A byte outside that range
// gives null. Quotes pass and are escaped in the JSON header.
TEST_F(CloudRoad, OnlyAPrintableContentTypeIsPassedOn) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"text/x\xC3\xA9", R"({"content_type":null,"status":200})"},
        {"a\tb", R"({"content_type":"a\tb","status":200})"},
        {"x; q=\"1\"", R"({"content_type":"x; q=\"1\"","status":200})"},
    };
    // The handler captures type by reference. That is safe because each call is awaited before the
    // loop moves on.
    for (const auto& [type, header] : cases) {
        api_->set_handler([&type](const RecordedRequest&) {
            return TestReply{.headers = {{"Content-Type", type}}};
        });
        EXPECT_EQ(decode(bytes_call(descriptor("GET", "/pq/advert"))).header, header) << type;
    }
}

// A body of exactly the limit passes and one more byte fails, both when the length is announced up
// front and when it arrives in chunks with no length given.
TEST_F(CloudRoad, TheAnswerCapHoldsAtItsEdgeAnnouncedOrChunked) {
    struct Case {
        std::string name;
        TestReply::Framing framing;
        std::uint64_t size;
        bool fits;
    };
    const std::vector<Case> cases = {
        {"announced, at the cap", TestReply::Framing::Length, kLimit, true},
        {"announced, one over", TestReply::Framing::Length, kLimit + 1, false},
        {"chunked, at the cap", TestReply::Framing::Chunked, kLimit, true},
        {"chunked, one over", TestReply::Framing::Chunked, kLimit + 1, false},
    };
    for (const Case& one : cases) {
        // The body is built anew for each case. The handler refers to it and to one, and the call
        // ends before either goes out of scope.
        const std::string body(one.size, 'z');
        api_->set_handler([&](const RecordedRequest&) {
            // Chunks of 64 KiB, so a chunked body over the limit crosses it in the middle of a
            // chunk.
            return TestReply{.body = body, .framing = one.framing, .chunk_bytes = 65536};
        });
        const Frame frame = decode(bytes_call(descriptor("GET", "/pq/advert")));
        if (one.fits) {
            EXPECT_EQ(frame.error, "") << one.name;
            EXPECT_EQ(frame.body.size(), one.size) << one.name;
        } else {
            // A too-large answer is a command error, not a framed answer.
            EXPECT_EQ(frame.error, R"(error:"Request failed: the answer is too large")")
                << one.name;
        }
    }
}

// 300000 bytes sent in 1000-byte chunks, so the body arrives as 300 chunks that must be joined in
// order.
TEST_F(CloudRoad, ChunkedAnswersArriveWhole) {
    std::string body;
    // Multiplying by 7 and truncating to char cycles through every byte value, zero included, so a
    // lost or reordered chunk changes the result.
    for (int i = 0; i < 300000; ++i) body.push_back(static_cast<char>(i * 7));
    api_->set_handler([&body](const RecordedRequest&) {
        return TestReply{.body = body, .framing = TestReply::Framing::Chunked, .chunk_bytes = 1000};
    });
    EXPECT_EQ(decode(bytes_call(descriptor("POST", "/pq/batch"))).body, body);
}

// --- Failures: classed, reported and retried ---

struct Failure {
    // The command's reply text, exactly as returned.
    std::string reply;
    // One entry per transport-failure warning, in order; attempt "0" is the first try and "1" the
    // retry.
    std::vector<std::pair<std::string, std::string>> events;  // (class, attempt)
    // The API server's request count after the send. It counts every request the current server
    // has recorded, not just this send's, so it grows across sends within a test.
    std::size_t requests = 0;
};

// Every case runs once on HTTP/1.1 and once on HTTP/2: a failure's class follows the transport
// event, whichever protocol carried it.
class CloudRoadFailures : public CloudRoad,
                          public ::testing::WithParamInterface<HttpsTestServer::Protocol> {
protected:
    // Set before SetUp runs, so both servers speak the protocol this instance is for.
    CloudRoadFailures() { protocol_ = GetParam(); }

    // Captures warnings only for the duration of the call. Each warning must be a cloud-mode
    // transport failure naming the API host, with a whole number of elapsed milliseconds; its
    // class and attempt go into events.
    Failure send(const std::string& request, platform::Bytes body = {}) {
        WarningCapture capture;
        Failure out;
        out.reply = bytes_call(request, std::move(body));
        for (const Warning& warning : capture.warnings()) {
            EXPECT_EQ(warning.target, "tavro_app::cloud_mode");
            EXPECT_EQ(warning.message, "transport failure");
            EXPECT_EQ(*warning.field("host"), kApiHost);
            const std::string& elapsed = *warning.field("elapsed_ms");
            EXPECT_FALSE(elapsed.empty());
            EXPECT_EQ(elapsed.find_first_not_of("0123456789"), std::string::npos) << elapsed;
            out.events.emplace_back(*warning.field("class"), *warning.field("attempt"));
        }
        out.requests = api_->requests().size();
        return out;
    }
};

using Events = std::vector<std::pair<std::string, std::string>>;

// The reset batch POST is tried once. Marking it idempotent allows one retry, which adds two
// requests for a total of three. The 0rtt route is retried without any flag, bringing the total to
// five. No send gets more than two attempts.
TEST_P(CloudRoadFailures, AResetIsRetriedOnlyForARetryableRequest) {
    api_->set_handler(
        [](const RecordedRequest&) { return TestReply{.action = TestReply::Action::Reset}; });
    const Failure once = send(descriptor("POST", "/pq/batch"));
    EXPECT_TRUE(once.reply.starts_with(R"(error:"Request failed: net:connection_reset )"))
        << once.reply;
    EXPECT_EQ(once.events, (Events{{"connection_reset", "0"}}));
    EXPECT_EQ(once.requests, 1u);

    const Failure twice = send(descriptor("POST", "/pq/batch", R"("idempotent":true)"));
    EXPECT_TRUE(twice.reply.starts_with(R"(error:"Request failed: net:connection_reset )"))
        << twice.reply;
    EXPECT_EQ(twice.events, (Events{{"connection_reset", "0"}, {"connection_reset", "1"}}));
    EXPECT_EQ(twice.requests, 3u);

    const Failure zero_rtt = send(descriptor("POST", "/pq/0rtt"));
    EXPECT_EQ(zero_rtt.events, (Events{{"connection_reset", "0"}, {"connection_reset", "1"}}));
    EXPECT_EQ(zero_rtt.requests, 5u);
}

// Only the failed first attempt is reported. The retry's answer comes back as a normal frame.
TEST_P(CloudRoadFailures, ARetryThatSucceedsAnswersNormally) {
    std::atomic<int> seen = 0;
    api_->set_handler([&seen](const RecordedRequest&) {
        if (seen.fetch_add(1) == 0) return TestReply{.action = TestReply::Action::Reset};
        return TestReply{.body = "second time"};
    });
    const Failure out = send(descriptor("GET", "/pq/advert"));
    EXPECT_EQ(decode(out.reply).body, "second time");
    EXPECT_EQ(out.events, (Events{{"connection_reset", "0"}}));
}

// The handler answers only the first request on the first connection and stalls every other one.
TEST_P(CloudRoadFailures, AStallEndsByTheRequestsTimeOutAndIsNotRetried) {
    api_->set_handler([](const RecordedRequest& seen) {
        if (seen.connection == 0 && seen.on_connection == 0) return TestReply{};
        return TestReply{.action = TestReply::Action::Stall};
    });
    // A connection that is up already: the request reaches the server before its time runs out,
    // however slow a handshake would be.
    ASSERT_EQ(decode(bytes_call(descriptor("POST", "/pq/batch"))).error, "");
    // The 400 ms limit ends the stalled advert. A timeout is not retried, so the server has seen
    // two requests: the warm-up and the advert.
    const Failure out = send(descriptor("GET", "/pq/advert", R"("timeout_ms":400)"));
    EXPECT_TRUE(out.reply.starts_with(R"(error:"Request failed: net:timeout )")) << out.reply;
    EXPECT_EQ(out.events, (Events{{"timeout", "0"}}));
    EXPECT_EQ(out.requests, 2u);
}

// The self-signed certificate fails verification during the handshake, before any request is read,
// so the server records none. A TLS failure is not retried.
TEST_P(CloudRoadFailures, ABadCertificateIsTlsAndNotRetried) {
    serve_api(HttpsTestServer::OnConnect::Serve, testing::TestCa::self_signed({kApiHost}));
    const Failure out = send(descriptor("GET", "/pq/advert"));
    EXPECT_TRUE(out.reply.starts_with(R"(error:"Request failed: net:tls )")) << out.reply;
    EXPECT_EQ(out.events, (Events{{"tls", "0"}}));
    EXPECT_EQ(out.requests, 0u);
}

// Every connection is reset during the handshake. The test expects that to be classed as a reset
// and retried once, making two connections.
TEST_P(CloudRoadFailures, AResetDuringTheHandshakeIsAResetAndRetried) {
    serve_api(HttpsTestServer::OnConnect::Reset);
    const Failure out = send(descriptor("GET", "/pq/advert"));
    EXPECT_TRUE(out.reply.starts_with(R"(error:"Request failed: net:connection_reset )"))
        << out.reply;
    EXPECT_EQ(out.events, (Events{{"connection_reset", "0"}, {"connection_reset", "1"}}));
    EXPECT_EQ(api_->connections(), 2u);
}

// Lookups fail for every name. The 0rtt route is retried and the batch route is not, which gives
// two events against one.
TEST_P(CloudRoadFailures, ANameThatDoesNotResolveIsDnsAndRetried) {
    fail_name_lookups();
    const Failure retried = send(descriptor("POST", "/pq/0rtt"));
    EXPECT_TRUE(retried.reply.starts_with(R"(error:"Request failed: net:dns )")) << retried.reply;
    EXPECT_EQ(retried.events, (Events{{"dns", "0"}, {"dns", "1"}}));
    const Failure once = send(descriptor("POST", "/pq/batch"));
    EXPECT_EQ(once.events, (Events{{"dns", "0"}}));
}

// A server answers the first request of the run and keeps that connection alive; the request that
// comes next on a kept-alive connection (on HTTP/2, the shared one), and a request that opens a
// connection of its own, get what the case says (an answer with the case's headers, or a way of
// leaving the request unanswered). A request the server has read counts as delivered, answered or not: a
// request that is not retryable reaches it once, a retryable one at most twice, and every send that
// failed is one "transport failure", whatever the connection pool would do by itself.
struct DeliveryCase {
    // Shown by SCOPED_TRACE when a check fails.
    std::string name;
    std::string request;
    // Every request after the warm-up must have this target.
    std::string path;
    // Used for a request that is not the first on its connection.
    TestReply::Action on_kept_connection;
    // Used for a request that is the first on its connection, other than the warm-up.
    TestReply::Action on_new_connection;
    // Requests the server read, not counting the warm-up.
    std::size_t deliveries;
    Events events;
    // The reply must start with this text. "bytes:" means the call ended in an answer.
    std::string reply_start;
    // Headers added to the answer. Empty except for the oversized-head case.
    testing::TestHeaders answer_headers{};
};

// 400 header lines of 1 KiB: more than the client holds of a head, on either protocol.
testing::TestHeaders huge_head() {
    // About 400 KB of header lines on one answer. The client fails the call with the class
    // "other".
    testing::TestHeaders lines;
    for (int i = 0; i < 400; ++i)
        lines.emplace_back("x-filler-" + std::to_string(i), std::string(1000, 'h'));
    return lines;
}

// Each case runs one warm-up batch POST and then the case's request. The table fixes what the test
// expects from each way of leaving a request unanswered: how many deliveries the server sees, how
// many failures are reported, and whether a retry on a new connection succeeds. Deliveries stay at
// one for requests that are not retryable and at most two for retryable ones.
TEST_P(CloudRoadFailures, EveryDeliveryIsCountedWhateverTheConnectionPoolDoes) {
    using Action = TestReply::Action;
    // Only the start of the reply is fixed, because the message goes on after the class.
    const std::string reset_failure = R"(error:"Request failed: net:connection_reset )";
    const std::vector<DeliveryCase> cases = {
        {"a batch whose kept connection is closed after it was read",
         descriptor("POST", "/pq/batch"), "/pq/batch", Action::CloseSilently, Action::Answer, 1,
         Events{{"connection_reset", "0"}}, reset_failure},
        {"a batch whose kept connection is reset after it was read",
         descriptor("POST", "/pq/batch"), "/pq/batch", Action::Reset, Action::Answer, 1,
         Events{{"connection_reset", "0"}}, reset_failure},
        {"a 0-RTT request that every connection resets", descriptor("POST", "/pq/0rtt"), "/pq/0rtt",
         Action::Reset, Action::Reset, 2,
         Events{{"connection_reset", "0"}, {"connection_reset", "1"}}, reset_failure},
        {"an idempotent batch whose kept connection is closed",
         descriptor("POST", "/pq/batch", R"("idempotent":true)"), "/pq/batch",
         Action::CloseSilently, Action::Answer, 2, Events{{"connection_reset", "0"}}, "bytes:"},
        {"a 0-RTT request whose every connection is closed after it was read",
         descriptor("POST", "/pq/0rtt"), "/pq/0rtt", Action::CloseSilently, Action::CloseSilently,
         2, Events{{"connection_reset", "0"}, {"connection_reset", "1"}}, reset_failure},
        {"an advert whose kept connection says GOAWAY naming it, then closes",
         descriptor("GET", "/pq/advert"), "/pq/advert", Action::GoAwayAfter, Action::Answer, 2,
         Events{{"connection_reset", "0"}}, "bytes:"},
        {"an advert whose kept connection says GOAWAY naming an earlier stream, then closes",
         descriptor("GET", "/pq/advert"), "/pq/advert", Action::GoAwayBefore, Action::Answer, 2,
         Events{{"connection_reset", "0"}}, "bytes:"},
        {"an advert whose stream is refused", descriptor("GET", "/pq/advert"), "/pq/advert",
         Action::RefuseStream, Action::Answer, 2, Events{{"connection_reset", "0"}}, "bytes:"},
        {"a batch whose stream is reset", descriptor("POST", "/pq/batch"), "/pq/batch",
         Action::ResetStream, Action::Answer, 1, Events{{"connection_reset", "0"}}, reset_failure},
        {"a 0-RTT request whose kept connection is reset, and whose stream is refused on a new one",
         descriptor("POST", "/pq/0rtt"), "/pq/0rtt", Action::Reset, Action::RefuseStream, 2,
         Events{{"connection_reset", "0"}, {"connection_reset", "1"}}, reset_failure},
        {"a batch whose kept connection is reset under a head half sent",
         descriptor("POST", "/pq/batch"), "/pq/batch", Action::ResetInHead, Action::Answer, 1,
         Events{{"connection_reset", "0"}}, reset_failure},
        {"an advert whose kept connection is reset under a head half sent",
         descriptor("GET", "/pq/advert"), "/pq/advert", Action::ResetInHead, Action::Answer, 2,
         Events{{"connection_reset", "0"}}, "bytes:"},
        {"a head that never ends", descriptor("GET", "/pq/advert"), "/pq/advert",
         Action::EndlessHead, Action::EndlessHead, 1, Events{{"other", "0"}},
         R"(error:"Request failed: net:other )"},
        {"an advert answered with 400 header lines of 1 KiB", descriptor("GET", "/pq/advert"),
         "/pq/advert", Action::Answer, Action::Answer, 1, Events{{"other", "0"}},
         R"(error:"Request failed: net:other )", huge_head()},
        {"a record that does not decrypt", descriptor("GET", "/pq/advert"), "/pq/advert",
         Action::CorruptRecord, Action::CorruptRecord, 1, Events{{"tls", "0"}},
         R"(error:"Request failed: net:tls )"},
    };
    // Each case gets a new API server, so its connection and request counters start from zero.
    for (const DeliveryCase& one : cases) {
        SCOPED_TRACE(one.name);
        serve_api(HttpsTestServer::OnConnect::Serve);
        api_->set_handler([&one](const RecordedRequest& seen) {
            // The warm-up is the first request on the first connection. It is answered and leaves
            // that connection up for reuse.
            if (seen.connection == 0 && seen.on_connection == 0) return TestReply{.body = "warm"};
            // A request with on_connection above zero came over a reused connection. Any other
            // request opened its own.
            return TestReply{
                .action = seen.on_connection > 0 ? one.on_kept_connection : one.on_new_connection,
                .headers = one.answer_headers,
                .body = "answered"};
        });
        // Warms the connection the case's request is expected to reuse.
        ASSERT_EQ(decode(bytes_call(descriptor("POST", "/pq/batch"))).body, "warm");
        const Failure out = send(one.request);
        EXPECT_TRUE(out.reply.starts_with(one.reply_start)) << out.reply;
        EXPECT_EQ(out.events, one.events);
        std::size_t deliveries = 0;
        // Every recorded request must have come over the protocol this instance is for.
        for (const RecordedRequest& seen : api_->requests()) {
            EXPECT_EQ(seen.http2, protocol_ == HttpsTestServer::Protocol::Http2);
            // Skips the warm-up and counts every later request as a delivery of the case's
            // request.
            if (seen.connection != 0 || seen.on_connection != 0) {
                EXPECT_EQ(seen.target, one.path);
                ++deliveries;
            }
        }
        EXPECT_EQ(deliveries, one.deliveries);
    }
}

// A server may answer before it has read the request's body, and end the request's stream (RFC 9113
// section 8.1), as servers answer a 401, 403 or 413 to a large upload, or a 2xx. The call has that
// answer at once, with its status and body; the request reached the server once (a server that
// reads on gets the whole body), nothing is retried (the route is retryable), and no transport
// failure is reported. Each way for both
// targets, on a connection of the call's own and on one kept from an earlier call, after which the
// connection still serves.
struct EarlyCase {
    // Shown by SCOPED_TRACE together with the target and the kind of connection.
    std::string name;
    // Status of the early answer, which must come back unchanged in the frame's header.
    std::uint16_t status;
    // What the server does after it has answered: reset the stream, keep reading the body, or stop
    // reading.
    EarlyAnswer::Then then;
    // Empty: the answer is whole with its head.
    std::string body = "early";
};

// Sends a 1 MiB 0rtt POST that the server answers before reading the whole body. The loop covers
// both targets, every case, and both a new and a reused connection. The test expects the frame to
// carry the early status and body, no failure to be reported, and the pool to serve the next call.
TEST_P(CloudRoadFailures, AnAnswerBeforeTheBodyIsReadIsTheCallsAnswerAtOnce) {
    using Then = EarlyAnswer::Then;
    const std::vector<EarlyCase> cases = {
        {"200, then the stream reset with NO_ERROR (HTTP/1.1: the connection closed)", 200,
         Then::Reset},
        {"401, then the stream reset with NO_ERROR (HTTP/1.1: the connection closed)", 401,
         Then::Reset},
        {"200, the body read on", 200, Then::KeepReading},
        {"200, nothing more read", 200, Then::StopReading},
        {"413, nothing more read", 413, Then::StopReading},
        {"403 with no body, nothing more read", 403, Then::StopReading, ""},
        {"204, then the stream reset with NO_ERROR (HTTP/1.1: the connection closed)", 204,
         Then::Reset, ""},
    };
    // Managed once for the whole loop. Its endpoint follows the routes, so it reaches each new
    // identity server.
    add_identity_link();
    // Large enough that the server answers long before the whole body can be read.
    const platform::Bytes body(1024 * 1024, 'u');
    // Controls only the body-size check below, which holds on HTTP/2 alone.
    const bool http2 = protocol_ == HttpsTestServer::Protocol::Http2;
    // A std::string copy, so target == "api" compares text rather than pointers.
    for (const std::string target : {"api", "identity"}) {
        for (const EarlyCase& one : cases) {
            for (const bool kept : {false, true}) {
                SCOPED_TRACE(target + ": " + one.name +
                             (kept ? ", kept connection" : ", new connection"));
                // Both servers afresh: no connection of an earlier case is at hand.
                identity_server_ = std::make_unique<HttpsTestServer>(HttpsTestServer::Options{
                    .certificate = ca_.issue({kIdentityHost}), .protocol = protocol_});
                // Run after the identity server is replaced, so the new routes point to its port.
                serve_api(HttpsTestServer::OnConnect::Serve);
                HttpsTestServer& server = target == "api" ? *api_ : *identity_server_;
                // The ordinary handler answers the GETs that warm the connection and check it
                // afterwards.
                server.set_handler(
                    [](const RecordedRequest&) { return TestReply{.body = "plain"}; });
                // Used for requests that are answered before their body has been read. The
                // captured case outlives every call in this iteration.
                server.set_early_handler([&one](const RecordedRequest&) {
                    return EarlyAnswer{.reply = {.status = one.status,
                                                 .headers = {{"Content-Type", "text/plain"}},
                                                 .body = one.body},
                                       .then = one.then};
                });
                // A GET has no body to answer early.
                const std::string advert = descriptor("GET", "/pq/advert", "", target);
                // For the reused-connection run, a GET first opens the connection the POST then
                // takes from the pool.
                if (kept) {
                    ASSERT_EQ(decode(bytes_call(advert)).body, "plain");
                }
                // The time-out is a safety net: the answer comes in milliseconds.
                const Failure out =
                    send(descriptor("POST", "/pq/0rtt", R"("timeout_ms":15000)", target), body);
                // The early answer must be the call's answer, with its status and body unchanged.
                const Frame frame = decode(out.reply);
                EXPECT_EQ(frame.error, "");
                EXPECT_EQ(frame.header, R"({"content_type":"text/plain","status":)" +
                                            std::to_string(one.status) + "}");
                EXPECT_EQ(frame.body, one.body);
                // No transport failure may be reported: the early answer is a success even though
                // the upload was cut short.
                EXPECT_EQ(out.events, Events{});
                // The connection pool still serves the next call.
                EXPECT_EQ(decode(bytes_call(advert)).body, "plain");
                // A server that reads no more is read on to for as long as the client waits for
                // any silent server (the cloud client's read time-out, 30 s): it ends its
                // connections instead, and so has read all it will.
                if (one.then == Then::StopReading) server.end_connections();

                // Only requests the server has finished with are counted, so a body still being
                // read cannot be missed.
                std::size_t deliveries = 0;
                for (const RecordedRequest& seen : server.settled_requests()) {
                    // The GETs are not counted; only the POST's deliveries are.
                    if (seen.target != "/pq/0rtt") continue;
                    ++deliveries;
                    // Records how much of the body had been read when the server answered.
                    ASSERT_TRUE(seen.answered_early_at.has_value());
                    EXPECT_LT(*seen.answered_early_at, body.size());
                    // A server that reads on gets the whole body. On HTTP/2 the server holds the
                    // body back (the stream's window) until it has answered, so one that reads no
                    // more has only part of it. (On HTTP/1.1 the systems' buffers may take the
                    // whole body before any answer can come back.)
                    if (one.then == Then::KeepReading) {
                        EXPECT_EQ(seen.body.size(), body.size());
                    } else if (http2) {
                        EXPECT_LT(seen.body.size(), body.size());
                    }
                }
                // Exactly once: the 0rtt route is retryable, yet an early answer must not be sent
                // again.
                EXPECT_EQ(deliveries, 1u);
            }
        }
    }
}

// Runs every CloudRoadFailures test once per protocol.
INSTANTIATE_TEST_SUITE_P(Protocols, CloudRoadFailures,
                         ::testing::Values(HttpsTestServer::Protocol::Http1,
                                           HttpsTestServer::Protocol::Http2),
                         [](const ::testing::TestParamInfo<HttpsTestServer::Protocol>& info) {
                             // Gives the suffix that names each instance.
                             return info.param == HttpsTestServer::Protocol::Http2 ? "Http2"
                                                                                   : "Http1";
                         });

// --- The descriptor and the body, every form ---

class CloudRoadForms : public CloudRoad {
protected:
    // Sends the given headers as they stand, without the tavro-request header that bytes_call
    // adds.
    std::string raw(platform::Headers headers, platform::Bytes body = {}) {
        return wait_reply(
            page().page_invoke_bytes("cloud_api_bytes", std::move(body), std::move(headers)));
    }
};

// Intake refusals come in a fixed order. First the descriptor: missing, then unreadable. Then a
// body that is not bytes. Then the route allow-list, then the size limit. No refused call reaches
// the server. A header whose value holds a non-ASCII byte counts as missing. Method and path must
// match exactly, with no trailing slash or query. A body over the limit is refused even on a GET,
// which would drop it anyway.
TEST_F(CloudRoadForms, IntakeRefusalsComeFirstAndInOrder) {
    const std::string good = descriptor("POST", "/pq/batch");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {raw({}), R"(error:"cloud_api_bytes: missing request")"},
        {raw({{"x-other", good}}), R"(error:"cloud_api_bytes: missing request")"},
        {raw({{"Tavro-Request", "{\"method\":\"POST\",\"path\":\"/p\xC3\xA9\"}"}}),
         R"(error:"cloud_api_bytes: missing request")"},
        {raw({{"tavro-request", ""}}), R"(error:"cloud_api_bytes: bad request")"},
        {raw({{"tavro-request", "{\"method\":\"POST\"}"}}),
         R"(error:"cloud_api_bytes: bad request")"},
        {json_call("{", R"("AQI=")"), R"(error:"cloud_api_bytes: bad request")"},
        {json_call(good, R"("AQI=")"), R"(error:"cloud_api_bytes: expects a byte body")"},
        {json_call(good, "[256]"), R"(error:"cloud_api_bytes: expects a byte body")"},
        {json_call(good, "[-1]"), R"(error:"cloud_api_bytes: expects a byte body")"},
        {json_call(good, "[1.5]"), R"(error:"cloud_api_bytes: expects a byte body")"},
        {json_call(good, "[1.0]"), R"(error:"cloud_api_bytes: expects a byte body")"},
        {json_call(good, "{}"), R"(error:"cloud_api_bytes: expects a byte body")"},
        {json_call(good, "true"), R"(error:"cloud_api_bytes: expects a byte body")"},
        {json_call(good, "7"), R"(error:"cloud_api_bytes: expects a byte body")"},
        {bytes_call(descriptor("post", "/pq/batch")),
         R"(error:"cloud_api_bytes: post /pq/batch is not a pq link request")"},
        {bytes_call(descriptor("POST", "/pq/batch/")),
         R"(error:"cloud_api_bytes: POST /pq/batch/ is not a pq link request")"},
        {bytes_call(descriptor("POST", "/pq/batch?x=1")),
         R"(error:"cloud_api_bytes: POST /pq/batch?x=1 is not a pq link request")"},
        {bytes_call(descriptor("GET", "/pq/batch")),
         R"(error:"cloud_api_bytes: GET /pq/batch is not a pq link request")"},
        {bytes_call(descriptor("POST", "/pq/advert")),
         R"(error:"cloud_api_bytes: POST /pq/advert is not a pq link request")"},
        {bytes_call(descriptor("POST", "/pq/batch"), platform::Bytes(kLimit + 1, 'x')),
         R"(error:"cloud_api_bytes: request too large")"},
        {bytes_call(descriptor("GET", "/pq/advert"), platform::Bytes(kLimit + 1, 'x')),
         R"(error:"cloud_api_bytes: request too large")"},
    };
    // Each reply was worked out when the table was built; here each is compared with its expected
    // text.
    for (const auto& [reply, expected] : cases) EXPECT_EQ(reply, expected);
    // No refusal got as far as a request.
    EXPECT_TRUE(api_->requests().empty());
    // With cloud mode off, a byte-body refusal still comes before the missing client.
    EXPECT_EQ(call("set_mode", R"({"mode":"none","config":{}})"), "ok:null");
    // With mode none, a body that is not bytes is still refused first.
    EXPECT_EQ(json_call(good, R"("AQI=")"), R"(error:"cloud_api_bytes: expects a byte body")");
    // A null body passes intake, so only then does the missing client show.
    EXPECT_EQ(json_call(good, "null"), R"(error:"Cloud mode not initialized")");
}

// The server echoes each body, so the frame and the recorded request must both hold exactly the
// bytes sent. The forms covered are raw bytes, a null or an array JSON body, a dropped GET body,
// an object descriptor with its keys in any order and an unknown key, a positional array
// descriptor, a JSON-escaped path, and the header name in any case.
TEST_F(CloudRoadForms, EveryAcceptedBodyFormIsSentAsItsBytes) {
    api_->set_handler([](const RecordedRequest& seen) { return TestReply{.body = seen.body}; });
    const std::string post = descriptor("POST", "/pq/batch");
    struct Case {
        std::string reply;
        std::string sent;
    };
    const std::vector<Case> cases = {
        {bytes_call(post, bytes_of(std::string("\0\x01\xff", 3))), std::string("\0\x01\xff", 3)},
        {json_call(post, "null"), ""},
        {json_call(post, "[]"), ""},
        {json_call(post, "[1, 2, 255]"), "\x01\x02\xff"},
        {bytes_call(descriptor("GET", "/pq/advert"), bytes_of("dropped")), ""},
        {bytes_call(R"({"headers":{},"path":"/pq/batch","method":"POST","unknown":[1]})",
                    bytes_of("object form")),
         "object form"},
        {bytes_call(R"(["api","POST","/pq/0rtt",null,null,true])", bytes_of("array form")),
         "array form"},
        {bytes_call(R"({"method":"POST","path":"/pq/b\u0061tch"})", bytes_of("escaped")),
         "escaped"},
        {raw({{"TAVRO-REQUEST", post}}, bytes_of("any case")), "any case"},
    };
    // Every case reaches the server exactly once, so case i is request i.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(decode(cases[i].reply).body, cases[i].sent) << i;
        EXPECT_EQ(api_->requests().at(i).body, cases[i].sent) << i;
    }
    // A POST without a body announces an empty one; a GET never carries one.
    EXPECT_EQ(api_->requests().at(1).header("content-length"), "0");
    // Request 4 is the GET whose body was dropped; it carries no length.
    EXPECT_FALSE(api_->requests().at(4).header("content-length"));
    EXPECT_EQ(api_->requests().at(4).method, "GET");
}

// A body of exactly the limit passes intake and arrives whole. The echoed size proves it.
TEST_F(CloudRoadForms, ABodyAtTheLimitIsSent) {
    api_->set_handler([](const RecordedRequest& seen) {
        return TestReply{.body = std::to_string(seen.body.size())};
    });
    const Frame frame =
        decode(bytes_call(descriptor("POST", "/pq/batch"), platform::Bytes(kLimit, 'x')));
    EXPECT_EQ(frame.body, std::to_string(kLimit));
}

// Calls send_pq_request directly, without the command intake, so the method and path rules are
// checked on their own. The test expects PUT, and a path starting with "//" that would name
// another host, to be refused before sending.
TEST_F(CloudRoadForms, APathThatLeavesTheRulesIsRefusedBeforeSending) {
    // Routes outside the allow-list never reach the path rules; the rules themselves are
    // exercised directly.
    auto client = app_->runtime().block_on(service_->current_client());
    // block_on waits on the runtime for the call's result.
    const auto refused = app_->runtime().block_on(
        send_pq_request(client, PqSend{.method = "PUT", .path = "/pq/batch"}));
    EXPECT_EQ(refused.error(), "Request refused: method PUT");
    const auto outside = app_->runtime().block_on(
        send_pq_request(client, PqSend{.method = "GET", .path = "//evil.example"}));
    EXPECT_EQ(outside.error(),
              R"(Request refused: target must not start with //: "//evil.example")");
    // Neither refusal reached the server.
    EXPECT_TRUE(api_->requests().empty());
}

// --- The identity target ---

TEST_F(CloudRoadForms, WithoutAnIdentityClientOnlyIdentityRequestsAreRefused) {
    // With no IdentityLink managed, the identity target fails with the framework's error for
    // missing state.
    EXPECT_EQ(
        bytes_call(descriptor("GET", "/pq/advert", "", "identity")),
        "error:\"state not managed for field `identity` on command `cloud_api_bytes`. You must "
        "call `.manage()` before using this command\"");
    // The API target does not need the link and still answers.
    api_->set_handler([](const RecordedRequest&) { return TestReply{.body = "api"}; });
    EXPECT_EQ(decode(bytes_call(descriptor("GET", "/pq/advert"))).body, "api");
}

// An identity call goes to the identity server with the identity origin, never to the API server.
// Each call loads the link's endpoint and saves its cookies once, whether it succeeds, is refused
// after the load, or fails in transport. With cloud mode off, the call is refused before any load.
TEST_F(CloudRoadForms, IdentityRequestsGoThroughTheIdentityClientAndSaveItsCookies) {
    auto link = add_identity_link();
    // Only the batch sets a cookie, so any later save shows whether the jar changed.
    identity_server_->set_handler([](const RecordedRequest& seen) {
        TestReply reply{.body = "identity"};
        if (seen.target == "/pq/batch")
            reply.headers.emplace_back("Set-Cookie", "idsid=i1; Path=/");
        return reply;
    });
    // The lower-case x-pq-sid in the descriptor must arrive with its value intact.
    const Frame frame = decode(
        bytes_call(descriptor("POST", "/pq/batch", R"("headers":{"x-pq-sid":"s"})", "identity"),
                   bytes_of("to id")));
    EXPECT_EQ(frame.body, "identity");
    ASSERT_EQ(identity_server_->requests().size(), 1u);
    const RecordedRequest seen = identity_server_->requests()[0];
    // Origin here is the identity origin, not the web origin the API target sends.
    EXPECT_EQ(seen.all("origin"), std::vector<std::string>{std::string(config::kIdentityOrigin)});
    EXPECT_EQ(seen.all("x-pq-sid"), std::vector<std::string>{"s"});
    EXPECT_EQ(seen.body, "to id");
    // Nothing went to the API server.
    EXPECT_TRUE(api_->requests().empty());
    // The cookie the answer set, and the header before it, reached the save.
    auto saves = link->saves();
    // The jar was empty before the call, so before is nullopt. After holds the cookie the answer
    // set.
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].before, std::nullopt);
    EXPECT_EQ(saves[0].after, "idsid=i1");

    // A refusal after the client was taken still saves once, unchanged.
    EXPECT_EQ(bytes_call(descriptor("PUT", "/pq/batch", "", "identity")),
              R"(error:"cloud_api_bytes: PUT /pq/batch is not a pq link request")");
    // The PUT is refused after the endpoint was loaded. It still saves once, and nothing changed.
    saves = link->saves();
    ASSERT_EQ(saves.size(), 2u);
    EXPECT_EQ(saves[1].before, saves[1].after);
    // One load for each identity call so far.
    EXPECT_EQ(link->loads(), 2);

    // A send that fails for good is "identity unreachable", and saves once more.
    identity_server_->set_handler(
        [](const RecordedRequest&) { return TestReply{.action = TestReply::Action::Reset}; });
    // Transport failures on the identity target are reported as "identity unreachable" followed by
    // the class.
    const std::string unreachable = bytes_call(descriptor("POST", "/pq/batch", "", "identity"));
    EXPECT_TRUE(unreachable.starts_with(R"(error:"identity unreachable: net:connection_reset )"))
        << unreachable;
    // The failed send still saved once.
    EXPECT_EQ(link->saves().size(), 3u);
    // Cloud mode off: refused before the identity client is even loaded.
    EXPECT_EQ(call("set_mode", R"({"mode":"none","config":{}})"), "ok:null");
    // With mode off, the call stops before the link is loaded, so the load count stays at 3.
    EXPECT_EQ(bytes_call(descriptor("GET", "/pq/advert", "", "identity")),
              R"(error:"Cloud mode not initialized")");
    EXPECT_EQ(link->loads(), 3);
}

// Calls the identity endpoint directly with paths that are not absolute or could lead off its
// origin: empty, relative, "//", a backslash, and a tab. The test expects all of them, and a
// DELETE, to get the same refusal without naming the cause, and none to reach the server.
TEST_F(CloudRoadForms, TheIdentityTargetKeepsToItsOrigin) {
    auto link = add_identity_link();
    for (const std::string path :
         {"", "pq", "//evil.example/x", "/\\evil.example", "/\t/evil.example"}) {
        // Each refusal must come before sending.
        const auto refused = app_->runtime().block_on(
            send_pq_request(link->endpoint(), PqSend{.method = "GET", .path = path}));
        EXPECT_EQ(refused.error(), "that identity request is not available") << path;
    }
    const auto method = app_->runtime().block_on(
        send_pq_request(link->endpoint(), PqSend{.method = "DELETE", .path = "/pq/batch"}));
    EXPECT_EQ(method.error(), "that identity request is not available");
    // No refused identity request reached the server.
    EXPECT_TRUE(identity_server_->requests().empty());
}

}  // namespace
}  // namespace tavro::cloud
