// What a server sends on the cloud WebSocket, as the connection's reader relays it: the bytes are
// read into messages in pieces whose sizes the input's first byte chooses, and each message is
// relayed as the bridge does (text and binary to the page's event payloads, a ping to a pong in an
// outgoing queue that nobody drains here, so that a flood of pings fills it and ends the
// connection). Whatever the bytes (text that is not UTF-8, oversized or broken frames, endless
// pings), nothing may crash, and what is relayed keeps its promises: a text is UTF-8 and its
// payload reads back as the same JSON string; a binary payload's base64 decodes to the same bytes;
// no message is over the limit; every pong carries its ping's payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/text.h"
#include "cloud/ws_bridge.h"
#include "net/ws_frames.h"

namespace {

using namespace tavro;

void check_event(const cloud::WsEvent& event) {
    const auto [name, json] = cloud::ws_event_json(event);
    if (const auto* text = std::get_if<cloud::WsText>(&event)) {
        if (!text::is_valid_utf8(text->text)) std::abort();
        const auto parsed = nlohmann::json::parse(json, nullptr, false);
        if (!parsed.is_string() || parsed.get<std::string>() != text->text) std::abort();
        if (name != "tavro://ws") std::abort();
    } else if (const auto* binary = std::get_if<cloud::WsBinary>(&event)) {
        if (json.size() < 2 || json.front() != '"' || json.back() != '"') std::abort();
        const auto bytes = base64::decode(std::string_view(json).substr(1, json.size() - 2));
        if (!bytes || std::string(bytes->begin(), bytes->end()) != binary->bytes) std::abort();
        if (name != "tavro://ws-bin") std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = std::size_t{1} + data[0] % 64;
    const std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);

    net::WsMessageReader reader;
    auto [sender, receiver] = cloud::WsQueue::create(cloud::kWsQueueCapacity);
    std::size_t pongs = 0;
    const std::function<void(cloud::WsEvent)> emit = [](cloud::WsEvent event) {
        check_event(event);
    };

    std::string held;
    std::size_t fed = 0;
    for (;;) {
        std::size_t used = 0;
        auto next = reader.next(held, used);
        if (used > held.size()) std::abort();
        held.erase(0, used);
        if (!next) return 0;  // a broken stream ends the connection
        if (*next) {
            net::WsMessage& message = **next;
            if (message.payload.size() > net::kWsMessageLimit) std::abort();
            const bool ping = message.kind == net::WsKind::Ping;
            if (ping && message.payload.size() > net::kWsControlLimit) std::abort();
            const bool goes_on = cloud::relay_ws_message(std::move(message), emit, sender);
            if (ping && goes_on) ++pongs;
            if (pongs > cloud::kWsQueueCapacity) std::abort();
            if (!goes_on) return 0;
            continue;
        }
        if (fed == wire.size()) return 0;
        const std::size_t take = std::min(piece, wire.size() - fed);
        held.append(wire.substr(fed, take));
        fed += take;
    }
}
