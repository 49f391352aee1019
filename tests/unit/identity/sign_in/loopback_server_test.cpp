// The loopback sign-in listener on a real socket, with a raw TCP client playing browsers and
// clients that misbehave: the exact bytes of every answer and refusal, slow, silent, oversized and
// half-closed clients, the stop signal, the lifetime and the bound on connections held at once.
#include "identity/sign_in/loopback_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "identity/sign_in/request_head.h"
#include "platform/headless/headless_platform.h"
#include "sign_in_fixture.h"
#include "support/raw_tcp_client.h"

namespace tavro::identity {
namespace {

using namespace std::chrono_literals;
using tavro::testing::RawReceived;
using tavro::testing::RawTcpClient;
using testing::eventually;
using testing::kCode;
using testing::kFlow;
using testing::return_request;

class LoopbackServer : public ::testing::Test {
protected:
    void TearDown() override {
        release_ = true;
        headless_.app->shutdown();
    }

    // A listener whose returns the test answers: by default the flow kFlow takes the code kCode,
    // once.
    OpenedLoopback open(LoopbackLimits limits = {}, LoopbackReturnCallback forward = {}) {
        if (!forward) {
            forward = [this](std::string_view flow, std::string_view code) {
                ++offered_;
                return flow == kFlow && code == kCode && !taken_.exchange(true);
            };
        }
        auto opened = open_sign_in_loopback(
            *headless_.app, std::make_shared<const LoopbackReturnCallback>(std::move(forward)),
            limits);
        EXPECT_TRUE(opened.has_value()) << opened.error();
        return opened.value_or(OpenedLoopback{});
    }

    static std::string answer_to(std::uint16_t port, const std::string& request) {
        auto received = RawTcpClient::exchange(port, request);
        if (!received) return "no connection";
        if (received->reset) return "reset after " + received->bytes;
        return received->bytes;
    }

    // A return that is held inside the flow's check (`checking_`) until the test sets `release_`,
    // then taken.
    LoopbackReturnCallback held_return() {
        return [this](std::string_view, std::string_view) {
            checking_ = true;
            while (!release_) std::this_thread::sleep_for(1ms);
            return true;
        };
    }

    platform_headless::HeadlessApp headless_ = platform_headless::make_headless_app();
    std::atomic<int> offered_ = 0;
    std::atomic<bool> taken_ = false;
    std::atomic<bool> checking_ = false;
    std::atomic<bool> release_ = false;
};

TEST_F(LoopbackServer, TheSignedInPageIsServedWhateverTheSignIn) {
    const OpenedLoopback listener = open();
    EXPECT_EQ(answer_to(listener.port, "GET /signed-in HTTP/1.1\r\n\r\n"), kSignedInResponse);
    EXPECT_EQ(answer_to(listener.port, "GET /signed-in HTTP/1.0\r\nHost: x\r\n\r\n"),
              kSignedInResponse);
    EXPECT_EQ(answer_to(listener.port, "GET /signed-in?x=1 HTTP/1.1\r\n\r\n"), kRefusalResponse);
    EXPECT_EQ(offered_.load(), 0);
}

TEST_F(LoopbackServer, AReturnIsRedirectedOnceAndThenRefused) {
    const OpenedLoopback listener = open();
    EXPECT_EQ(answer_to(listener.port, return_request()), kRedirectResponse);
    EXPECT_EQ(answer_to(listener.port, return_request()), kRefusalResponse);
    EXPECT_EQ(answer_to(listener.port, return_request(std::string(43, 'o'))), kRefusalResponse);
    EXPECT_EQ(offered_.load(), 3);
}

TEST_F(LoopbackServer, EveryOtherRequestGetsTheRefusal) {
    const OpenedLoopback listener = open();
    const std::string target = "/auth/identity?flow=" + kFlow + "&code=" + kCode;
    const std::string refused[] = {
        "POST " + target + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        "HEAD " + target + " HTTP/1.1\r\n\r\n",
        "GET " + target + " HTTP/2\r\n\r\n",
        "GET  " + target + " HTTP/1.1\r\n\r\n",
        "GET auth/identity HTTP/1.1\r\n\r\n",
        "GET /\xc3\x28 HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\n\r\n",
        "\r\n\r\n",
    };
    for (const std::string& request : refused) {
        EXPECT_EQ(answer_to(listener.port, request), kRefusalResponse)
            << ::testing::PrintToString(request);
    }
    EXPECT_EQ(offered_.load(), 0);
    // None of them used up the return.
    EXPECT_EQ(answer_to(listener.port, return_request()), kRedirectResponse);
}

TEST_F(LoopbackServer, AHeadCutShortIsJudgedAsItStands) {
    const OpenedLoopback listener = open();
    auto client = RawTcpClient::connect(listener.port);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->send("GET /signed-in HTTP/1.1\r\nHost: 12"));
    client->shutdown_send();
    EXPECT_EQ(client->receive_all().bytes, kSignedInResponse);
}

TEST_F(LoopbackServer, AnOversizedHeadIsReadNoFurtherAndItsFirstLineJudged) {
    const OpenedLoopback listener = open();
    const std::string line = "GET /signed-in HTTP/1.1\r\nX-Filler: ";
    const std::string head = line + std::string(10'000 - line.size(), 'a');
    auto client = RawTcpClient::connect(listener.port);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->send(head));
    const RawReceived received = client->receive_all();
    EXPECT_EQ(received.bytes, kSignedInResponse);
    EXPECT_FALSE(received.reset);
}

TEST_F(LoopbackServer, ASlowClientIsDisconnectedWithoutAByte) {
    // Long enough for the whole head of the last request, sent at once, on a busy machine.
    const OpenedLoopback listener = open({.connection_limit = 2s});
    for (const std::string sent : {"", "GET /signed-in HTTP/1.1\r\n"}) {
        auto client = RawTcpClient::connect(listener.port);
        ASSERT_TRUE(client.has_value());
        ASSERT_TRUE(client->send(sent));
        const RawReceived received = client->receive_all();
        EXPECT_FALSE(received.timed_out) << "the listener keeps a silent client";
        EXPECT_EQ(received.bytes, "") << sent;
    }
    // The listener itself goes on.
    EXPECT_EQ(answer_to(listener.port, "GET /signed-in HTTP/1.1\r\n\r\n"), kSignedInResponse);
}

TEST_F(LoopbackServer, TheStopClosesThePortButNotAConnectionBeingServed) {
    // The return is held inside the flow's check until the listener has stopped.
    const OpenedLoopback listener = open({}, held_return());
    std::string answer;
    std::thread browser([&] { answer = answer_to(listener.port, return_request()); });
    ASSERT_TRUE(eventually([&] { return checking_.load(); }));
    listener.stop->signal();
    const bool ended = eventually([&] { return listener.stop->listener_ended(); });
    release_ = true;
    browser.join();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(RawTcpClient::connect(listener.port).has_value());
    EXPECT_EQ(answer, kRedirectResponse);
}

TEST_F(LoopbackServer, TheListenerEndsWithItsLifetime) {
    const OpenedLoopback listener = open({.lifetime = 200ms});
    ASSERT_TRUE(eventually([&] { return listener.stop->listener_ended(); }));
    EXPECT_FALSE(RawTcpClient::connect(listener.port).has_value());
}

// Descriptors stay bounded, yet no connection is turned away: past the bound, the connection that
// has waited longest without sending a whole head is closed to make room, so idle local sockets,
// however many and however often renewed, cannot hold the sign-in shut.
TEST_F(LoopbackServer, AFullListenerClosesItsLongestIdleConnectionForEachNewOne) {
    const LoopbackLimits limits{.connection_limit = 60s};
    const OpenedLoopback listener = open(limits);
    constexpr std::size_t kIdle = 200;
    std::vector<RawTcpClient> idle;
    for (std::size_t i = 0; i < kIdle; ++i) {
        auto client = RawTcpClient::connect(listener.port);
        ASSERT_TRUE(client.has_value()) << i;
        if (i % 2 == 1) {
            ASSERT_TRUE(client->send("GET /auth/identity?flow="));
        }
        idle.push_back(std::move(*client));
    }
    // The browser's return is answered with its redirect, long before any idle limit.
    EXPECT_EQ(answer_to(listener.port, return_request()), kRedirectResponse);
    EXPECT_EQ(offered_.load(), 1);
    // Each connection past the bound closed the oldest idle one, without a byte; the newest wait on.
    const std::size_t closed = kIdle + 1 - limits.max_connections;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    for (std::size_t i = 0; i < closed; ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            give_up - std::chrono::steady_clock::now());
        const RawReceived seen = idle[i].receive_all(std::max(left, 0ms));
        ASSERT_FALSE(seen.timed_out) << i << " of the oldest is still open";
        EXPECT_EQ(seen.bytes, "") << i;
    }
    for (std::size_t i = closed; i < kIdle; ++i) EXPECT_FALSE(idle[i].closed_by_peer()) << i;
}

// A connection whose head has arrived is being answered, not idle: it is never the one closed.
TEST_F(LoopbackServer, AConnectionBeingAnsweredIsNeverClosedToMakeRoom) {
    const OpenedLoopback listener =
        open({.connection_limit = 60s, .max_connections = 2}, held_return());
    std::string answer;
    std::thread browser([&] { answer = answer_to(listener.port, return_request()); });
    ASSERT_TRUE(eventually([&] { return checking_.load(); }));
    auto waiting = RawTcpClient::connect(listener.port);
    ASSERT_TRUE(waiting.has_value());
    ASSERT_TRUE(waiting->send("GET /signed-in"));
    // A third connection: the one waiting for its head makes room, the return goes on.
    auto third = RawTcpClient::connect(listener.port);
    ASSERT_TRUE(third.has_value());
    const RawReceived closed = waiting->receive_all();
    EXPECT_FALSE(closed.timed_out);
    EXPECT_EQ(closed.bytes, "");
    ASSERT_TRUE(third->send("GET /signed-in HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(third->receive_all().bytes, kSignedInResponse);
    release_ = true;
    browser.join();
    EXPECT_EQ(answer, kRedirectResponse);
}

}  // namespace
}  // namespace tavro::identity
