// The WebSocket bridge's rules that need no connection: the URL, the session query, the events'
// payloads, and stopping with an empty or poisoned slot.
#include "cloud/ws_bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/url.h"

namespace tavro::cloud {
namespace {

// The scheme maps https to wss and http to ws, and the path becomes /ws. An explicit default port
// 443 is dropped while other ports and bracketed IPv6 hosts are kept.
TEST(WsBridgeRules, TheUrlIsTheApiOriginsWebSocketTwinWithTheSessionQuery) {
    struct Case {
        std::string api_url;
        std::string ws_url;
    };
    for (const auto& c :
         std::vector<Case>{{"https://api.tavro.im/", "wss://api.tavro.im/ws"},
                           {"https://api.tavro.im:443/", "wss://api.tavro.im/ws"},
                           {"https://api.tavro.im:8443/", "wss://api.tavro.im:8443/ws"},
                           {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/ws"},
                           {"http://[::1]/", "ws://[::1]/ws"}}) {
        auto url = Url::parse(c.api_url);
        ASSERT_TRUE(url) << c.api_url;
        EXPECT_EQ(ws_url_from_api_url(*url), c.ws_url) << c.api_url;
    }

    struct SidCase {
        std::string url;
        std::string sid;
        std::string out;  // "" for the refusal
    };
    const std::string longest(128, 'a');
    // The session id is appended as pq_sid, after & when a query already exists. The id is not
    // percent-encoded, so =, &, % and non-ASCII bytes are refused rather than letting one id add
    // further parameters.
    for (const auto& c :
         std::vector<SidCase>{{"wss://h/ws", "abc_DEF-019", "wss://h/ws?pq_sid=abc_DEF-019"},
                              {"wss://h/ws?x=1", "s", "wss://h/ws?x=1&pq_sid=s"},
                              {"wss://h/ws", longest, "wss://h/ws?pq_sid=" + longest},
                              {"wss://h/ws", longest + "a", ""},
                              {"wss://h/ws", "", ""},
                              {"wss://h/ws", "a.b", ""},
                              {"wss://h/ws", "a=b", ""},
                              {"wss://h/ws", "a&pq_sid=b", ""},
                              {"wss://h/ws", "a%20", ""},
                              {"wss://h/ws", "\xC3\xA9", ""}}) {
        auto appended = append_pq_sid(c.url, c.sid);
        if (c.out.empty()) {
            ASSERT_FALSE(appended) << c.sid;
            // Every refusal gives this one message, whatever the reason.
            EXPECT_EQ(appended.error(), "ws: invalid session");
        } else {
            ASSERT_TRUE(appended) << c.sid;
            EXPECT_EQ(*appended, c.out);
        }
    }
}

TEST(WsBridgeRules, EventsCarryTheirPayloadsAsTheFrontEndReadsThem) {
    struct Case {
        WsEvent event;
        std::string name;
        std::string json;
    };
    const std::vector<Case> cases = {
        {WsStatus{1, "connected"}, "tavro://ws-status", R"({"conn":1,"status":"connected"})"},
        {WsStatus{18446744073709551615ull, "disconnected"}, "tavro://ws-status",
         R"({"conn":18446744073709551615,"status":"disconnected"})"},
        {WsText{"hi \"there\"\n\x01"}, "tavro://ws", R"("hi \"there\"\n\u0001")"},
        {WsText{""}, "tavro://ws", R"("")"},
        {WsBinary{""}, "tavro://ws-bin", R"("")"},
        {WsBinary{"\xFB\xFF"}, "tavro://ws-bin", R"("+/8=")"},
        {WsBinary{"f"}, "tavro://ws-bin", R"("Zg==")"},
        {WsBinary{"foobar"}, "tavro://ws-bin", R"("Zm9vYmFy")"},
    };
    for (const auto& c : cases) {
        const auto [name, json] = ws_event_json(c.event);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(json, c.json);
    }
}

// Stopping an empty slot leaves it empty and still lockable. Stopping a poisoned slot leaves it
// poisoned and untouched.
TEST(WsBridgeRules, StoppingAnEmptyOrPoisonedSlotDoesNothing) {
    WsSlot empty;
    stop_ws_connection(empty);
    {
        auto locked = empty.lock();
        ASSERT_TRUE(locked);
        EXPECT_FALSE(**locked);
    }

    WsSlot poisoned;
    // A real sender is stored so the poisoned slot holds a connection rather than being empty.
    auto [sender, receiver] = WsQueue::create(kWsQueueCapacity);
    {
        auto locked = poisoned.lock();
        ASSERT_TRUE(locked);
        **locked = WsConnection{sender, {}, {}, 7};
        locked->poison();
    }
    stop_ws_connection(poisoned);
    EXPECT_TRUE(poisoned.is_poisoned());
    // A poisoned slot reads as not connected for sending.
    EXPECT_EQ(ws_send_text(poisoned, "x").error(), "ws: not connected");
    // The size limit is checked before the slot, so an oversized text reports its size even here.
    EXPECT_EQ(ws_send_text(poisoned, std::string(kWsTextLimit + 1, 'x')).error(),
              "ws: frame too large");
}

}  // namespace
}  // namespace tavro::cloud
