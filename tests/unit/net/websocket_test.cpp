// The WebSocket client against Beast's WebSocket server over TLS on 127.0.0.1 with a test CA,
// reached under a real host name through the test-only tweak.
#include "net/websocket.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_runtime.h"
#include "support/local_services.h"
#include "support/test_ca.h"
#include "support/wss_test_server.h"

namespace tavro::net {
namespace {

using namespace std::chrono_literals;
using testing::WsReceived;
using testing::WssTestServer;

// The host name every open dials; the tweak routes it to the local server's port, and each
// certificate is issued for it unless a case wants otherwise.
constexpr std::string_view kHost = "socket.tavro.test";
// Bounds how long run() waits for a task and is the default receive window, so a hung step fails
// the test instead of blocking it.
constexpr auto kPatience = 20s;

std::string lower(std::string text) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F, which a plain
    // negative char would not.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Members are destroyed in reverse order, so runtime_ goes first, then tweak_, server_ and ca_.
class WebSocketTest : public ::testing::Test {
protected:
    // By default each test gets a server whose certificate the test CA signed for kHost, so the
    // handshake is trusted and the name matches.
    void SetUp() override { serve(ca_.issue({std::string(kHost)})); }

    void serve(testing::TestCertificate certificate,
               WssTestServer::Upgrade upgrade = WssTestServer::Upgrade::Accept) {
        // The old server is dropped before its replacement is built, and tweak_ is replaced last,
        // so later opens route kHost to the new server's port and trust the same CA root.
        server_.reset();
        server_ = std::make_unique<WssTestServer>(
            WssTestServer::Options{.certificate = std::move(certificate), .upgrade = upgrade});
        auto routes = std::make_shared<testing::LocalServices>(ca_.root_pem());
        routes->route(std::string(kHost), server_->port());
        tweak_ = std::move(routes);
    }

    // Runs `body` as a task of the runtime, on `strand` when one is given, and waits for it.
    template <class T>
    T run(Awaitable<T> body, boost::asio::any_io_executor strand = {}) {
        // The promise is shared so it stays alive as long as the spawned task holds it, even after
        // this function returns.
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        // body and the promise are passed as parameters, not captures, because a coroutine copies
        // its parameters into its frame while captures would live in the lambda temporary that
        // dies at the end of this statement.
        auto task = [](Awaitable<T> body, std::shared_ptr<std::promise<T>> p) -> Awaitable<void> {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(body);
                p->set_value();
            } else {
                p->set_value(co_await std::move(body));
            }
        }(std::move(body), promise);
        // Sends and receives pass the sender's executor, so they run on the connection's own
        // strand; opens use the runtime's default placement.
        if (strand) {
            runtime_.spawn_on(strand, "test", std::move(task));
        } else {
            runtime_.spawn("test", std::move(task));
        }
        // The wait is bounded by kPatience, and a task that has not finished is reported as a
        // failure.
        EXPECT_EQ(future.wait_for(kPatience), std::future_status::ready) << "the task never ended";
        return future.get();
    }

    Result<WsHalves, WsOpenError> open(std::string url = "wss://socket.tavro.test/ws?pq_sid=abc",
                                       std::chrono::milliseconds limit = 15s,
                                       std::optional<std::string> cookie = std::nullopt) {
        // create validates the URL; an optional cookie is then added as a caller header before the
        // handshake.
        auto request = WsOpenRequest::create(url);
        EXPECT_TRUE(request) << request.error();
        if (cookie) {
            EXPECT_TRUE(request->set_header("Cookie", *cookie));
        }
        return run(open_websocket(std::move(*request), limit, tweak_));
    }

    Result<WsMessage, WsReceiveEnd> receive(WsReceiver& receiver, WsSender& sender,
                                            std::chrono::milliseconds within = kPatience) {
        // The deadline is absolute, fixed when receive is called, e.g. now plus 100 ms for a short
        // window.
        return run(receiver.receive(std::chrono::steady_clock::now() + within), sender.executor());
    }

    Status send(WsSender& sender, WsKind kind, std::string payload) {
        return run(sender.send(WsMessage{kind, std::move(payload)}), sender.executor());
    }

    testing::TestCa ca_;
    std::unique_ptr<WssTestServer> server_;
    std::shared_ptr<testing::LocalServices> tweak_;
    AsyncRuntime runtime_;
};

TEST_F(WebSocketTest, OpensWithTheHandshakesOwnHeadersAndTheCallersAndNothingElse) {
    auto opened = open("wss://socket.tavro.test/ws?pq_sid=abc", 15s, "sid=s1; other=2");
    ASSERT_TRUE(opened) << opened.error().message;
    auto session = server_->wait_session(0);
    ASSERT_NE(session, nullptr);
    const auto request = session->request();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/ws?pq_sid=abc");
    std::vector<std::string> names;
    // Names are lowered because header names are case-insensitive; comparing the whole vector
    // checks both their order and that no other header was added.
    for (const auto& [name, value] : request.headers) names.push_back(lower(name));
    EXPECT_EQ(names,
              (std::vector<std::string>{"host", "connection", "upgrade", "sec-websocket-version",
                                        "sec-websocket-key", "cookie"}));
    EXPECT_EQ(request.header("Host"), std::string(kHost));
    EXPECT_EQ(request.header("Cookie"), "sid=s1; other=2");
    EXPECT_EQ(request.header("Sec-WebSocket-Version"), "13");
    // A 24-character key is the base64 form of 16 bytes.
    EXPECT_EQ(request.header("Sec-WebSocket-Key")->size(), 24u);
    // server_name() is what the client sent as SNI in the TLS handshake.
    EXPECT_EQ(session->server_name(), kHost) << "the host name goes out as SNI";

    // A second connection draws a fresh key.
    auto again = open();
    ASSERT_TRUE(again) << again.error().message;
    // Sessions are numbered from 0 in the order they reach this server, so the second open is
    // session 1.
    auto second = server_->wait_session(1);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->request().header("Sec-WebSocket-Key"), request.header("Sec-WebSocket-Key"));
    // No cookie was given this time, so none is sent; headers do not carry over between opens.
    EXPECT_EQ(second->request().header("Cookie"), std::nullopt);
}

TEST(WsOpenRequest, TakesOnlyWebSocketUrlsAndHeadersThatCannotChangeTheRequest) {
    struct UrlCase {
        std::string url;
        bool accepted;
    };
    // Only ws and wss URLs are accepted; other schemes, user info, fragments and unparsable text
    // are refused.
    for (const auto& c : std::vector<UrlCase>{{"wss://h.test/ws?pq_sid=a", true},
                                              {"ws://127.0.0.1:8080/ws", true},
                                              {"https://h.test/ws", false},
                                              {"wss://user:pw@h.test/ws", false},
                                              {"wss://h.test/ws#frag", false},
                                              {"not a url", false}}) {
        EXPECT_EQ(WsOpenRequest::create(c.url).has_value(), c.accepted) << c.url;
    }
    auto request = WsOpenRequest::create("wss://h.test/ws");
    ASSERT_TRUE(request);
    struct HeaderCase {
        std::string name;
        std::string value;
        bool accepted;
    };
    // Tabs and bytes above 0x7F pass, while CR LF, NUL, DEL, a name with a space, and the headers
    // the handshake sets itself (matched regardless of case) are refused.
    for (const auto& c : std::vector<HeaderCase>{{"Cookie", "a=1;\tb=\xC3\xA9", true},
                                                 {"Cookie", "a=1\r\nX-Injected: 1", false},
                                                 {"Cookie", std::string("a\0b", 3), false},
                                                 {"Cookie", "a\x7f", false},
                                                 {"Bad Name", "x", false},
                                                 {"Host", "elsewhere.test", false},
                                                 {"sec-websocket-key", "x", false}}) {
        EXPECT_EQ(request->set_header(c.name, c.value).has_value(), c.accepted) << c.name;
    }
    // Setting "cookie" replaces the earlier "Cookie", so names are matched regardless of case and
    // the newest spelling and value are kept.
    ASSERT_TRUE(request->set_header("cookie", "last=1"));
    EXPECT_EQ(request->headers(),
              (std::vector<std::pair<std::string, std::string>>{{"cookie", "last=1"}}))
        << "a header set again replaces the earlier one";
}

TEST_F(WebSocketTest, CarriesMessagesBothWaysAndHandsPingsToTheCaller) {
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error().message;
    // sender and receiver are references into opened, so assigning to them later replaces the
    // halves that opened holds.
    auto& [sender, receiver] = *opened;
    auto session = server_->wait_session(0);
    ASSERT_NE(session, nullptr);

    session->send_text("hello");
    session->send_binary(std::string("\x00\xFF\x10", 3));
    session->send_ping("hb-1");
    session->send_text(std::string(100000, 'x'));
    // Order is kept, the ping comes out as an ordinary message, and the 100000-byte text arrives
    // whole as one message.
    const std::vector<WsMessage> expected = {{WsKind::Text, "hello"},
                                             {WsKind::Binary, std::string("\x00\xFF\x10", 3)},
                                             {WsKind::Ping, "hb-1"},
                                             {WsKind::Text, std::string(100000, 'x')}};
    for (const auto& want : expected) {
        auto got = receive(receiver, sender);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, want);
    }
    // Nothing answered the ping but the caller.
    ASSERT_TRUE(send(sender, WsKind::Text, "from the client"));
    ASSERT_TRUE(send(sender, WsKind::Pong, "hb-1"));
    // The server records exactly these two frames, so no automatic pong went out before the
    // caller's.
    EXPECT_EQ(session->wait_received(2),
              (std::vector<WsReceived>{{WsReceived::Kind::Text, "from the client"},
                                       {WsReceived::Kind::Pong, "hb-1"}}));

    session->send_close();
    auto closing = receive(receiver, sender);
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->kind, WsKind::Close);
    // The payload is the close code in big-endian bytes: 0x03E8 is 1000.
    EXPECT_EQ(closing->payload, std::string("\x03\xE8", 2)) << "code 1000";
    run(sender.close(), sender.executor());
    // The socket closes once both halves are gone.
    EXPECT_FALSE(session->ended());
    // Replacing a half with a default-constructed one drops it; the socket stays open until the
    // second half is gone too.
    sender = WsSender();
    EXPECT_FALSE(session->ended());
    receiver = WsReceiver();
    EXPECT_TRUE(session->wait_ended());
}

TEST_F(WebSocketTest, OpeningFailuresSayWhatFailed) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::chrono::milliseconds limit;
        bool timed_out;
        std::string message_start;
        std::string message_part;
    };
    // Each arrange rebuilds server_ and tweak_ through serve, so no case inherits the previous
    // case's server.
    const std::vector<Case> cases = {
        {"a certificate no trusted CA signed",
         [&] { serve(testing::TestCa::self_signed({std::string(kHost)})); }, 15s, false,
         "TLS handshake with socket.tavro.test: ", "(self-signed certificate)"},
        {"a certificate for another name", [&] { serve(ca_.issue({"other.tavro.test"})); }, 15s,
         false, "TLS handshake with socket.tavro.test: ", "(hostname mismatch)"},
        {"an upgrade refused",
         [&] { serve(ca_.issue({std::string(kHost)}), WssTestServer::Upgrade::Refuse401); }, 15s,
         false, "HTTP error: 401 Unauthorized", ""},
        {"an upgrade never answered",
         [&] { serve(ca_.issue({std::string(kHost)}), WssTestServer::Upgrade::Stall); }, 300ms,
         true, "timeout", ""},
        {"nobody listening",
         [&] {
             // The port of a server that is gone.
             serve(ca_.issue({std::string(kHost)}));
             // The route is built while the server still exists so its port is known; resetting
             // the server afterwards leaves that port with no listener.
             auto routes = std::make_shared<testing::LocalServices>(ca_.root_pem());
             routes->route(std::string(kHost), server_->port());
             server_.reset();
             tweak_ = routes;
         },
         15s, false, "connecting to socket.tavro.test port 443: ", "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // The message names port 443, the URL's default port, even though the route sends the
        // connection to the local server's port.
        auto opened = open("wss://socket.tavro.test/ws", c.limit);
        ASSERT_FALSE(opened);
        // Only the stalled upgrade, with its 300 ms limit, is expected to report timed_out.
        EXPECT_EQ(opened.error().timed_out, c.timed_out);
        EXPECT_TRUE(opened.error().message.starts_with(c.message_start)) << opened.error().message;
        EXPECT_NE(opened.error().message.find(c.message_part), std::string::npos)
            << opened.error().message;
    }
}

// The three blocks share one server, so their sessions are numbered 0, 1 and 2.
TEST_F(WebSocketTest, ReceivingEndsAtItsDeadlineAtTheStreamsEndAndOnAFrameCutShort) {
    {
        auto opened = open();
        ASSERT_TRUE(opened);
        auto& [sender, receiver] = *opened;
        // Nothing is sent, so the 100 ms window expires and the end is TimedOut rather than Ended.
        auto quiet = receive(receiver, sender, 100ms);
        ASSERT_FALSE(quiet);
        EXPECT_EQ(quiet.error().kind, WsReceiveEnd::Kind::TimedOut);
    }
    {
        auto opened = open();
        ASSERT_TRUE(opened);
        auto& [sender, receiver] = *opened;
        auto session = server_->wait_session(1);
        ASSERT_NE(session, nullptr);
        session->send_text("before");
        // The message is sent before the drop, so it must be handed out before the receiver
        // reports Ended.
        session->drop();
        auto before = receive(receiver, sender);
        ASSERT_TRUE(before);
        EXPECT_EQ(before->payload, "before") << "what came before the end is handed out first";
        auto ended = receive(receiver, sender);
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().kind, WsReceiveEnd::Kind::Ended);
    }
    {
        auto opened = open();
        ASSERT_TRUE(opened);
        auto& [sender, receiver] = *opened;
        auto session = server_->wait_session(2);
        ASSERT_NE(session, nullptr);
        session->vanish_mid_frame();
        auto cut = receive(receiver, sender);
        ASSERT_FALSE(cut);
        // A frame cut short may end either way except by timeout: the failure must arrive before
        // the deadline.
        EXPECT_NE(cut.error().kind, WsReceiveEnd::Kind::TimedOut);
    }
}

TEST_F(WebSocketTest, ACancelledReceiveLeavesTheSenderFreeToSendAndClose) {
    auto opened = open();
    ASSERT_TRUE(opened);
    auto& [sender, receiver] = *opened;
    auto session = server_->wait_session(0);
    ASSERT_NE(session, nullptr);

    auto waiting = std::make_shared<std::promise<void>>();
    // The coroutine keeps a reference to receiver; that is sound only because opened outlives the
    // reader task.
    TaskHandle reader = runtime_.spawn_on(
        sender.executor(), "reader",
        [](WsReceiver& receiver, std::shared_ptr<std::promise<void>> waiting) -> Awaitable<void> {
            // The promise is set just before the receive starts, so the test cancels a reader that
            // has reached its wait.
            waiting->set_value();
            (void)co_await receiver.receive(std::chrono::steady_clock::now() + 1h);
            // Reaching this line means receive returned although the server sent nothing.
            ADD_FAILURE() << "nothing was sent";
        }(receiver, waiting));
    ASSERT_EQ(waiting->get_future().wait_for(kPatience), std::future_status::ready);
    reader.cancel();
    // Cancellation may finish on another thread, so done() is polled every millisecond for up to
    // kPatience.
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (!reader.done() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(reader.done());

    ASSERT_TRUE(send(sender, WsKind::Text, "still here"));
    run(sender.close(), sender.executor());
    // After the cancelled receive the connection still carries the text and then a close, which
    // the server records with an empty payload.
    EXPECT_EQ(session->wait_received(2),
              (std::vector<WsReceived>{{WsReceived::Kind::Text, "still here"},
                                       {WsReceived::Kind::Close, ""}}));
}

}  // namespace
}  // namespace tavro::net
