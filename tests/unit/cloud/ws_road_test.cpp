// The WebSocket bridge through the headless command road, against a real WebSocket server over TLS
// on 127.0.0.1 that stands in for the API host (the test's own routing sends the built-in name
// there; the product has no such switch). Events are read as the page received them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "cloud/cloud_commands.h"
#include "cloud/cloud_service.h"
#include "cloud/ws_bridge.h"
#include "commands/product_router.h"
#include "config/service_hosts.h"
#include "support/local_services.h"
#include "support/road_fixture.h"
#include "support/test_ca.h"
#include "support/wss_test_server.h"

namespace tavro::cloud {
namespace {

using namespace std::chrono_literals;
using platform_headless::DeliveredEvent;
using testing::WsReceived;
using testing::WssTestServer;

const std::string kApiHost(config::kApiHost);

DeliveredEvent status(std::uint64_t conn, std::string_view word) {
    return {"tavro://ws-status",
            "{\"conn\":" + std::to_string(conn) + ",\"status\":\"" + std::string(word) + "\"}"};
}
DeliveredEvent connected(std::uint64_t conn) {
    return status(conn, "connected");
}
DeliveredEvent disconnected(std::uint64_t conn) {
    return status(conn, "disconnected");
}
DeliveredEvent text_event(std::string json) {
    return {"tavro://ws", std::move(json)};
}
DeliveredEvent binary_event(std::string base64) {
    return {"tavro://ws-bin", "\"" + base64 + "\""};
}

class WsRoad : public testing::RoadFixture {
protected:
    WsRoad() { register_cloud_commands(router_); }

    void SetUp() override {
        start(router_);
        serve({});
    }

    void serve(WssTestServer::Options options) {
        options.certificate = ca_.issue({kApiHost});
        server_ = std::make_unique<WssTestServer>(std::move(options));
        routes_ = std::make_shared<testing::LocalServices>(ca_.root_pem());
        routes_->route(kApiHost, server_->port());
    }

    // The service as the setup step makes it, with the test's routing and time-outs.
    void make_service(WsOptions options = {}) {
        options.tweak = routes_;
        service_ = std::make_shared<CloudService>(routes_, std::move(options));
        app_->manage(service_);
        startup_cloud_init(app_->runtime(), *service_);
    }

    std::string start_ws(std::string_view sid = "sid-1", std::string_view auth = "auth") {
        return call("start_ws", "{\"sid\":\"" + std::string(sid) + "\",\"auth\":\"" +
                                    std::string(auth) + "\"}");
    }

    WsSlot& slot() { return *service_->ws_bridge().slot(); }

    // The WebSocket events the page received so far, in order.
    std::vector<DeliveredEvent> ws_events() {
        platform_->loop().run_until_idle();
        std::vector<DeliveredEvent> out;
        for (const auto& event : page().delivered_events()) {
            if (event.event.starts_with("tavro://ws")) out.push_back(event);
        }
        return out;
    }

    // Runs the main loop until the page has received `count` WebSocket events; answers them all.
    std::vector<DeliveredEvent> wait_events(std::size_t count) {
        platform_->loop().run_until(
            [&] {
                std::size_t seen = 0;
                for (const auto& event : page().delivered_events()) {
                    if (event.event.starts_with("tavro://ws")) ++seen;
                }
                return seen >= count;
            },
            20s);
        return ws_events();
    }

    // Waits until the server has taken `count` connections; the last one.
    std::shared_ptr<WssTestServer::Session> session(std::size_t index) {
        auto found = server_->wait_session(index);
        EXPECT_NE(found, nullptr) << "connection " << index << " never came";
        return found;
    }

    // The writer's handle of the stored connection.
    TaskHandle stored_writer() {
        auto locked = slot().lock();
        EXPECT_TRUE(locked && **locked);
        return (locked && **locked) ? (**locked)->writer : TaskHandle();
    }

    // Sends 256 KiB texts into a connection whose server has stopped reading until the queue stays
    // full: the writer has then filled what the kernel buffers hold and cannot go on. Answers
    // whether it got there.
    bool fill_queue() {
        int busy_in_a_row = 0;
        for (int i = 0; i < 20000 && busy_in_a_row < 20; ++i) {
            Status sent = ws_send_text(slot(), std::string(kWsTextLimit, 'q'));
            if (sent) {
                busy_in_a_row = 0;
                continue;
            }
            if (sent.error() != "ws: busy") return false;
            ++busy_in_a_row;
            std::this_thread::sleep_for(50ms);
        }
        return busy_in_a_row >= 20;
    }

    commands::ProductRouter router_;
    testing::TestCa ca_;
    std::unique_ptr<WssTestServer> server_;
    std::shared_ptr<testing::LocalServices> routes_;
    std::shared_ptr<CloudService> service_;
};

TEST_F(WsRoad, TheUpgradeCarriesTheSessionAndTheJarsCookieAndNothingElseThenTheAuthFrame) {
    make_service();
    // A session cookie in the cloud jar, as an answer of the byte bridge leaves it.
    auto client = app_->runtime().block_on(service_->current_client());
    client->jar->store(client->api_url, "sid=abc; Secure; HttpOnly; Path=/");
    client.reset();
    EXPECT_EQ(start_ws("S_1-x", "{\\\"token\\\":1}"), "ok:null");
    auto first = session(0);
    ASSERT_NE(first, nullptr);
    const auto request = first->request();
    EXPECT_EQ(request.target, "/ws?pq_sid=S_1-x");
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) names.push_back(text::ascii_lowercase(name));
    EXPECT_EQ(names,
              (std::vector<std::string>{"host", "connection", "upgrade", "sec-websocket-version",
                                        "sec-websocket-key", "cookie"}))
        << "no Origin, no User-Agent, no sub-protocol, no extension";
    EXPECT_EQ(request.header("Host"), kApiHost);
    EXPECT_EQ(request.header("Cookie"), "sid=abc");
    EXPECT_EQ(first->server_name(), kApiHost);
    EXPECT_EQ(first->wait_received(1).front(),
              (WsReceived{WsReceived::Kind::Text, "{\"token\":1}"}));
    EXPECT_EQ(wait_events(1), (std::vector<DeliveredEvent>{connected(1)}));

    // Without a cookie (a new client has an empty jar) the opening goes ahead with none, and an
    // empty auth is an empty frame.
    ASSERT_EQ(call("set_mode", R"({"mode":"cloud","config":{}})"), "ok:null");
    EXPECT_EQ(start_ws("s2", ""), "ok:null");
    auto second = session(1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->request().header("Cookie"), std::nullopt);
    EXPECT_EQ(second->wait_received(1).front(), (WsReceived{WsReceived::Kind::Text, ""}));
}

TEST_F(WsRoad, FramesReachThePageInOrderAndPingsAreAnsweredWithTheirPayload) {
    make_service();
    ASSERT_EQ(start_ws(), "ok:null");
    auto server = session(0);
    ASSERT_NE(server, nullptr);
    server->send_text("one");
    server->send_binary("");
    server->send_binary("\x01");
    server->send_ping("hb-7");
    server->send_binary("ab");
    server->send_binary("abc");
    server->send_text("caf\xC3\xA9 \"quoted\"\n");
    server->send_ping(std::string(125, 'p'));
    EXPECT_EQ(wait_events(7), (std::vector<DeliveredEvent>{
                                  connected(1), text_event("\"one\""), binary_event(""),
                                  binary_event("AQ=="), binary_event("YWI="), binary_event("YWJj"),
                                  text_event("\"caf\xC3\xA9 \\\"quoted\\\"\\n\"")}));
    // Each ping came back as a pong with its own payload.
    const auto received = server->wait_received(3);
    EXPECT_EQ(std::vector<WsReceived>(received.begin() + 1, received.end()),
              (std::vector<WsReceived>{{WsReceived::Kind::Pong, "hb-7"},
                                       {WsReceived::Kind::Pong, std::string(125, 'p')}}));
    // The page's own text goes out behind them.
    EXPECT_EQ(call("ws_send", R"({"text":"from the page"})"), "ok:null");
    EXPECT_EQ(server->wait_received(4).back(),
              (WsReceived{WsReceived::Kind::Text, "from the page"}));
}

TEST_F(WsRoad, AConnectionThatEndsByItselfSaysDisconnectedOnceAndFreesTheSlot) {
    struct Case {
        const char* name;
        bool text_first;
        std::function<void(WssTestServer::Session&)> end;
    };
    const std::vector<Case> cases = {
        {"a close from the server", false, [](auto& server) { server.send_close(); }},
        {"the connection dropped", false, [](auto& server) { server.drop(); }},
        {"the server vanishing in the middle of a frame", true,
         [](auto& server) { server.vanish_mid_frame(); }},
    };
    make_service();
    std::vector<DeliveredEvent> expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::uint64_t number = i + 1;
        ASSERT_EQ(start_ws(), "ok:null");
        auto server = session(i);
        ASSERT_NE(server, nullptr);
        expected.push_back(connected(number));
        if (c.text_first) {
            server->send_text("before");
            expected.push_back(text_event("\"before\""));
            ASSERT_EQ(wait_events(expected.size()), expected);
        }
        c.end(*server);
        expected.push_back(disconnected(number));
        EXPECT_EQ(wait_events(expected.size()), expected);
        EXPECT_EQ(call("ws_send", R"({"text":"x"})"), "error:\"ws: not connected\"");
        auto locked = slot().lock();
        ASSERT_TRUE(locked);
        EXPECT_FALSE(**locked) << "the reader took its own connection out";
    }
    // Once, and never again.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ws_events(), expected);
}

TEST_F(WsRoad, AServerThatDropsRightAfterTheAuthFrameStillGivesNullThenBothStatuses) {
    serve({.drop_after_first_message = true});
    make_service();
    EXPECT_EQ(start_ws(), "ok:null");
    EXPECT_EQ(wait_events(2), (std::vector<DeliveredEvent>{connected(1), disconnected(1)}));
    auto locked = slot().lock();
    ASSERT_TRUE(locked);
    EXPECT_FALSE(**locked);
}

TEST_F(WsRoad, SilenceEndsAConnectionWhileAnyMessageStartsANewWait) {
    constexpr auto kIdle = 3s;
    make_service({.idle_timeout = kIdle});
    ASSERT_EQ(start_ws(), "ok:null");
    auto server = session(0);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(server->wait_received(1).size(), 1u) << "the auth frame";
    // Each ping goes out as soon as the last one was answered, so the connection is never silent
    // for long, and they keep it open well past the limit.
    const auto past_the_limit = std::chrono::steady_clock::now() + kIdle * 3 / 2;
    std::size_t received = 1;
    while (std::chrono::steady_clock::now() < past_the_limit) {
        server->send_ping("keep");
        ASSERT_EQ(server->wait_received(++received).size(), received) << "a pong for each ping";
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(ws_events(), (std::vector<DeliveredEvent>{connected(1)}));
    // Then silence.
    EXPECT_EQ(wait_events(2), (std::vector<DeliveredEvent>{connected(1), disconnected(1)}));
    EXPECT_TRUE(server->wait_ended()) << "the writer closed the socket";
}

TEST_F(WsRoad, AFullQueueIsBusyAndAPingThatCannotBeAnsweredEndsTheConnection) {
    serve({.receive_buffer = 16384});
    make_service();
    ASSERT_EQ(start_ws(), "ok:null");
    auto server = session(0);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(server->wait_received(1).size(), 1u);
    server->pause_reading();
    ASSERT_TRUE(fill_queue()) << "a server that reads nothing must fill the queue";
    EXPECT_EQ(call("ws_send", R"({"text":"one more"})"), "error:\"ws: busy\"");
    server->send_ping("now");
    EXPECT_EQ(wait_events(2), (std::vector<DeliveredEvent>{connected(1), disconnected(1)}));
    EXPECT_EQ(call("ws_send", R"({"text":"after"})"), "error:\"ws: not connected\"");
}

TEST_F(WsRoad, StopWsRetiresTheConnectionSilentlyAfterFlushingWhatWasQueued) {
    make_service();
    EXPECT_EQ(call("stop_ws"), "ok:null") << "nothing to stop";
    ASSERT_EQ(start_ws(), "ok:null");
    auto server = session(0);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(wait_events(1), (std::vector<DeliveredEvent>{connected(1)}));
    ASSERT_EQ(call("ws_send", R"({"text":"first"})"), "ok:null");
    ASSERT_EQ(call("ws_send", R"({"text":"second"})"), "ok:null");
    EXPECT_EQ(call("stop_ws"), "ok:null");
    EXPECT_EQ(call("ws_send", R"({"text":"late"})"), "error:\"ws: not connected\"");
    EXPECT_EQ(server->wait_received(4), (std::vector<WsReceived>{{WsReceived::Kind::Text, "auth"},
                                                                 {WsReceived::Kind::Text, "first"},
                                                                 {WsReceived::Kind::Text, "second"},
                                                                 {WsReceived::Kind::Close, ""}}));
    EXPECT_TRUE(server->wait_ended());
    EXPECT_EQ(ws_events(), (std::vector<DeliveredEvent>{connected(1)})) << "no disconnected";
}

TEST_F(WsRoad, AStoppedWritersGraceEndsAndItIsCancelled) {
    serve({.receive_buffer = 16384});
    make_service();
    ASSERT_EQ(start_ws(), "ok:null");
    auto server = session(0);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(server->wait_received(1).size(), 1u);
    server->pause_reading();
    ASSERT_TRUE(fill_queue());
    TaskHandle writer = stored_writer();
    EXPECT_EQ(call("stop_ws"), "ok:null");
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!writer.done() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(writer.done());
    EXPECT_TRUE(writer.cancelled()) << "stuck in a send, it could only be cancelled";
    // With both tasks gone the socket is closed: the server finds the end once it reads again.
    server->resume_reading();
    EXPECT_TRUE(server->wait_ended());
    EXPECT_EQ(ws_events(), (std::vector<DeliveredEvent>{connected(1)}));
}

TEST_F(WsRoad, ANewStartRetiresTheCurrentConnectionAndNumbersAreNeverReused) {
    // Long enough for any handshake on a busy machine; a stalled upgrade waits it out once.
    make_service({.connect_timeout = 5s});
    ASSERT_EQ(start_ws(), "ok:null");
    auto first = session(0);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(wait_events(1), (std::vector<DeliveredEvent>{connected(1)}));

    // Failed starts leave the current connection relaying and take no number.
    server_->set_upgrade(WssTestServer::Upgrade::Refuse401);
    EXPECT_EQ(start_ws(), "error:\"ws connect: HTTP error: 401 Unauthorized\"");
    server_->set_upgrade(WssTestServer::Upgrade::Stall);
    EXPECT_EQ(start_ws(), "error:\"ws connect: timeout\"");
    first->send_text("still here");
    EXPECT_EQ(wait_events(2),
              (std::vector<DeliveredEvent>{connected(1), text_event("\"still here\"")}));

    server_->set_upgrade(WssTestServer::Upgrade::Accept);
    ASSERT_EQ(start_ws(), "ok:null");
    auto second = session(3);
    ASSERT_NE(second, nullptr);
    // The first is closed by its writer, with no status event; the next number follows.
    EXPECT_EQ(first->wait_received(2).back(), (WsReceived{WsReceived::Kind::Close, ""}));
    EXPECT_EQ(wait_events(3), (std::vector<DeliveredEvent>{
                                  connected(1), text_event("\"still here\""), connected(2)}));
    ASSERT_EQ(call("ws_send", R"({"text":"to the second"})"), "ok:null");
    EXPECT_EQ(second->wait_received(2).back(),
              (WsReceived{WsReceived::Kind::Text, "to the second"}));
}

TEST_F(WsRoad, TwoStartsAtOnceLeaveOneConnectionAndRetireTheOther) {
    make_service();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::size_t first_index = server_->sessions();
        auto one = invoke("start_ws", R"({"sid":"one","auth":"a"})");
        auto two = invoke("start_ws", R"({"sid":"two","auth":"b"})");
        EXPECT_EQ(wait_reply(one), "ok:null");
        EXPECT_EQ(wait_reply(two), "ok:null");
        auto a = session(first_index);
        auto b = session(first_index + 1);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // Whichever was stored last is current; the other was retired, never left running.
        ASSERT_EQ(call("ws_send", R"({"text":"to the current"})"), "ok:null");
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (!a->ended() && !b->ended() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_NE(a->ended(), b->ended()) << "exactly one of the two is retired";
        auto& kept = a->ended() ? b : a;
        auto& retired = a->ended() ? a : b;
        EXPECT_EQ(retired->received().back(), (WsReceived{WsReceived::Kind::Close, ""}));
        EXPECT_EQ(kept->wait_received(2).back(),
                  (WsReceived{WsReceived::Kind::Text, "to the current"}));
        EXPECT_FALSE(kept->ended());
    }
    for (const auto& event : ws_events()) {
        EXPECT_EQ(event.json_payload.find("disconnected"), std::string::npos);
    }
}

TEST_F(WsRoad, WhatIsRefusedBeforeAnyConnectionIsMade) {
    make_service();
    // Cloud mode off: refused before the sid is looked at.
    ASSERT_EQ(call("set_mode", R"({"mode":"none","config":{}})"), "ok:null");
    EXPECT_EQ(start_ws("not valid!"), "error:\"Cloud mode not initialized\"");
    ASSERT_EQ(call("set_mode", R"({"mode":"cloud","config":{}})"), "ok:null");
    for (const std::string& sid :
         {std::string(), std::string(129, 'a'), std::string("a.b"), std::string("a=b"),
          std::string("a b"), std::string("\xC3\xA4")}) {
        EXPECT_EQ(start_ws(sid), "error:\"ws: invalid session\"") << sid;
    }
    // The size comes first, connection or not.
    EXPECT_EQ(call("ws_send", "{\"text\":\"" + std::string(kWsTextLimit + 1, 'x') + "\"}"),
              "error:\"ws: frame too large\"");
    EXPECT_EQ(call("ws_send", R"({"text":"x"})"), "error:\"ws: not connected\"");
    EXPECT_EQ(server_->sessions(), 0u) << "nothing went on the network";

    // The longest sid and the longest text pass.
    ASSERT_EQ(start_ws(std::string(128, 'Z')), "ok:null");
    auto server = session(0);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->request().target, "/ws?pq_sid=" + std::string(128, 'Z'));
    EXPECT_EQ(call("ws_send", "{\"text\":\"" + std::string(kWsTextLimit, 'y') + "\"}"), "ok:null");
    EXPECT_EQ(server->wait_received(2).back().payload.size(), kWsTextLimit);
}

TEST_F(WsRoad, CloudModeOffStopsTheConnectionWithoutAStatusEvent) {
    make_service();
    ASSERT_EQ(start_ws(), "ok:null");
    auto server = session(0);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(call("set_mode", R"({"mode":"none","config":{}})"), "ok:null");
    EXPECT_EQ(server->wait_received(2).back(), (WsReceived{WsReceived::Kind::Close, ""}));
    EXPECT_TRUE(server->wait_ended());
    EXPECT_EQ(call("ws_send", R"({"text":"x"})"), "error:\"ws: not connected\"");
    EXPECT_EQ(ws_events(), (std::vector<DeliveredEvent>{connected(1)}));
}

TEST_F(WsRoad, APoisonedSlotIsNeverACrash) {
    make_service();
    ASSERT_EQ(start_ws(), "ok:null");
    auto first = session(0);
    ASSERT_NE(first, nullptr);
    {
        auto locked = slot().lock();
        ASSERT_TRUE(locked);
        locked->poison();
    }
    EXPECT_EQ(call("ws_send", R"({"text":"x"})"), "error:\"ws: not connected\"");
    EXPECT_EQ(call("stop_ws"), "ok:null");
    // Stopping did nothing: the connection still relays.
    first->send_text("alive");
    EXPECT_EQ(wait_events(2), (std::vector<DeliveredEvent>{connected(1), text_event("\"alive\"")}));
    // A new start connects, then cannot store; its writer closes the new socket.
    EXPECT_EQ(start_ws(), "error:\"ws: state poisoned\"");
    auto second = session(1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->wait_received(2), (std::vector<WsReceived>{{WsReceived::Kind::Text, "auth"},
                                                                 {WsReceived::Kind::Close, ""}}));
    // The first connection's end still says so, though the slot stays as it is.
    first->send_close();
    EXPECT_EQ(wait_events(3), (std::vector<DeliveredEvent>{connected(1), text_event("\"alive\""),
                                                           disconnected(1)}));
}

}  // namespace
}  // namespace tavro::cloud
