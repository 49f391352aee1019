#include "cloud/ws_bridge.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/json_writer.h"
#include "runtime/async_runtime.h"

namespace tavro::cloud {

namespace {

constexpr std::string_view kConnected = "connected";
constexpr std::string_view kStoppedWhileConnecting = "ws: stopped while connecting";
constexpr std::string_view kDisconnected = "disconnected";
constexpr std::size_t kSidLimit = 128;

bool is_sid(std::string_view sid) {
    return !sid.empty() && sid.size() <= kSidLimit &&
           std::all_of(sid.begin(), sid.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
           });
}

// TAB, 32 to 126 and 128 to 255: what a header value may hold.
bool is_cookie_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 32 && byte != '\t') || byte == 127;
    });
}

}  // namespace

std::pair<std::string_view, std::string> ws_event_json(const WsEvent& event) {
    if (const auto* status = std::get_if<WsStatus>(&event)) {
        std::string json = "{\"conn\":";
        json += std::to_string(status->conn);
        json += ",\"status\":";
        json += json::to_json_string_literal(status->status);
        json += '}';
        return {"tavro://ws-status", std::move(json)};
    }
    if (const auto* text = std::get_if<WsText>(&event)) {
        return {"tavro://ws", json::to_json_string_literal(text->text)};
    }
    const auto& binary = std::get<WsBinary>(event);
    // The base64 alphabet needs no escaping inside a JSON string.
    std::string json;
    json.reserve(base64::encoded_size(binary.bytes.size()) + 2);
    json += '"';
    json += base64::encode(binary.bytes);
    json += '"';
    return {"tavro://ws-bin", std::move(json)};
}

void forward_ws_event(App& app, WsEvent event) {
    auto [name, payload] = ws_event_json(event);
    // The bytes are not needed any more once encoded.
    event = WsStatus{};
    app.emit_serialized(name, std::move(payload));
}

WsEventSink make_ws_event_sink(const AppHandle& app) {
    // Weak: a connection's tasks must not keep the application alive.
    return std::make_shared<const std::function<void(WsEvent)>>(
        [weak = WeakAppHandle(app)](WsEvent event) {
            if (auto alive = weak.lock()) forward_ws_event(*alive, std::move(event));
        });
}

std::string ws_url_from_api_url(const Url& api_url) {
    const std::string origin = api_url.origin();
    if (origin.starts_with("https://")) return "wss://" + origin.substr(8) + "/ws";
    if (origin.starts_with("http://")) return "ws://" + origin.substr(7) + "/ws";
    return origin + "/ws";
}

Result<std::string> append_pq_sid(std::string_view url, std::string_view sid) {
    if (!is_sid(sid)) return fail("ws: invalid session");
    const char separator = url.find('?') == std::string_view::npos ? '?' : '&';
    std::string out(url);
    out += separator;
    out += "pq_sid=";
    out += sid;
    return out;
}

Awaitable<Status> open_ws_connection(CloudService& service, net::WsOpenRequest request,
                                     std::string auth, WsEventSink sink,
                                     std::chrono::milliseconds connect_timeout,
                                     std::chrono::milliseconds idle_timeout,
                                     std::uint64_t stops_seen) {
    AsyncRuntime* runtime = AsyncRuntime::current();
    if (runtime == nullptr) co_return fail("ws connect: not on the asynchronous runtime");
    // 1.
    auto opened = co_await net::open_websocket(std::move(request), connect_timeout,
                                               service.ws_options().tweak);
    if (!opened) {
        co_return fail(opened.error().timed_out ? std::string("ws connect: timeout")
                                                : "ws connect: " + opened.error().message);
    }
    // 2.
    net::WsSender socket_sender = std::move(opened->first);
    net::WsReceiver socket_receiver = std::move(opened->second);
    WsBridge& bridge = service.ws_bridge();
    // A stop while the socket opened: it carries a session that may be over, and the auth text is
    // not given to it.
    if (bridge.stops() != stops_seen) co_return fail(std::string(kStoppedWhileConnecting));
    // 3. Straight on the socket: the queue does not exist yet.
    net::WsMessage auth_frame{net::WsKind::Text, std::move(auth)};
    Status authenticated = co_await socket_sender.send(std::move(auth_frame));
    if (!authenticated) co_return fail("ws auth send: " + authenticated.error());
    // 4. Given up when the bridge was stopped meanwhile: the socket is dropped, and the
    //    connection in the slot belongs to a start that came after that stop.
    std::optional<WsConnection> current;
    if (auto locked = bridge.slot()->lock()) {
        if (bridge.stops() != stops_seen) co_return fail(std::string(kStoppedWhileConnecting));
        current = std::exchange(**locked, std::nullopt);
    }
    if (current) retire_ws_connection(std::move(*current));
    // 5.
    auto [queue_sender, queue_receiver] = WsQueue::create(kWsQueueCapacity);
    // 6.
    const std::uint64_t number = bridge.take_number();
    // 7. Both tasks take turns on the connection's strand, the socket's one user at a time.
    const auto strand = socket_sender.executor();
    TaskHandle writer =
        runtime->spawn_on(strand, "ws writer " + std::to_string(number),
                          ws_writer_task(std::move(socket_sender), std::move(queue_receiver)));
    std::optional<WsConnection> displaced;
    {
        // 8.
        const std::shared_ptr<WsSlot>& slot = bridge.slot();
        auto locked = slot->lock();
        if (!locked) co_return fail("ws: state poisoned");
        // A stop since step 4: the writer finds its queue ended and closes the socket.
        if (bridge.stops() != stops_seen) co_return fail(std::string(kStoppedWhileConnecting));
        // 9.
        TaskHandle reader = runtime->spawn_on(
            strand, "ws reader " + std::to_string(number),
            ws_reader_task(idle_timeout, std::move(sink), std::move(socket_receiver), queue_sender,
                           slot, number));
        // 10-11.
        displaced = std::exchange(**locked, WsConnection{std::move(queue_sender), std::move(reader),
                                                         std::move(writer), number});
    }
    // 12.
    if (displaced) retire_ws_connection(std::move(*displaced));
    co_return Status();
}

bool relay_ws_message(net::WsMessage message, const std::function<void(WsEvent)>& emit,
                      WsQueue::Sender& sender) {
    switch (message.kind) {
        case net::WsKind::Text:
            emit(WsText{std::move(message.payload)});
            return true;
        case net::WsKind::Binary:
            emit(WsBinary{std::move(message.payload)});
            return true;
        case net::WsKind::Ping: {
            net::WsMessage pong{net::WsKind::Pong, std::move(message.payload)};
            return sender.try_send(std::move(pong)) == QueueOffer::Queued;
        }
        case net::WsKind::Pong:
            return true;
        case net::WsKind::Close:
            return false;
    }
    return false;
}

Awaitable<void> ws_reader_task(std::chrono::milliseconds idle_timeout, WsEventSink sink,
                               net::WsReceiver receiver, WsQueue::Sender sender,
                               std::shared_ptr<WsSlot> slot, std::uint64_t number) {
    const auto& emit = *sink;
    // 1.
    emit(WsStatus{number, kConnected});
    for (;;) {
        // 2. A fresh deadline for every message, whatever came last.
        auto next = co_await receiver.receive(std::chrono::steady_clock::now() + idle_timeout);
        if (!next) break;
        // 3.
        const bool goes_on = relay_ws_message(std::move(*next), emit, sender);
        if (!goes_on) break;
    }
    // 4. The connection is over: the queue ends for the writer now, whatever the slot holds.
    sender.end_queue();
    // 5.
    std::optional<WsConnection> taken;
    if (auto locked = slot->lock()) {
        if (**locked && (**locked)->number == number) taken = std::exchange(**locked, std::nullopt);
    }
    // 6.
    taken.reset();
    // 7.
    emit(WsStatus{number, kDisconnected});
}

Awaitable<void> ws_writer_task(net::WsSender sender, WsQueue::Receiver receiver) {
    for (;;) {
        // 1.
        std::optional<net::WsMessage> message = co_await receiver.receive();
        if (!message) break;
        // 2.
        Status sent = co_await sender.send(std::move(*message));
        if (!sent) break;
    }
    // 3. Closed before the socket is, so that nothing queued meanwhile is lost unseen.
    receiver.close();
    co_await sender.close();
    // 4. The sending half goes with the coroutine's frame.
}

Status ws_send_text(WsSlot& slot, std::string text) {
    if (text.size() > kWsTextLimit) return fail("ws: frame too large");
    auto locked = slot.lock();
    if (!locked || !**locked) return fail("ws: not connected");
    switch ((**locked)->sender.try_send(net::WsMessage{net::WsKind::Text, std::move(text)})) {
        case QueueOffer::Queued:
            return Status();
        case QueueOffer::Full:
            return fail("ws: busy");
        case QueueOffer::Closed:
            break;
    }
    return fail("ws: not connected");
}

Awaitable<CommandReply> start_ws(AppHandle app, std::shared_ptr<CloudService> service,
                                 std::string sid, std::string auth) {
    // 1. A shared reference to the client, with the bridge's count of stops; the read lock is held
    //    only for the copy, and what steps 2 to 4 read of the client never changes but for the
    //    jar, which has its own lock.
    auto [client, stops_seen] = co_await service->current_client_for_ws();
    if (client == nullptr) co_return CommandReply::message("Cloud mode not initialized");
    // 2.
    const std::string url = ws_url_from_api_url(client->api_url);
    // 3.
    auto with_session = append_pq_sid(url, sid);
    if (!with_session) co_return CommandReply::message(with_session.error());
    // 4.
    const std::optional<std::string> cookie = cloud_cookie_header(*client);
    // 5.
    client.reset();
    // 6.
    auto request = net::WsOpenRequest::create(*with_session);
    if (!request) co_return CommandReply::message("ws request: " + request.error());
    // 7.
    if (cookie) {
        if (!is_cookie_value(*cookie)) co_return CommandReply::message("invalid cookie header");
        Status set = request->set_header("Cookie", *cookie);
        if (!set) co_return CommandReply::message("invalid cookie header");
    }
    // 8.
    WsEventSink sink = make_ws_event_sink(app);
    // 9.
    const WsOptions& options = service->ws_options();
    Status opened =
        co_await open_ws_connection(*service, std::move(*request), std::move(auth), std::move(sink),
                                    options.connect_timeout, options.idle_timeout, stops_seen);
    // 10.
    co_return CommandReply::from(opened);
}

Awaitable<CommandReply> stop_ws(std::shared_ptr<CloudService> service) {
    service->ws_bridge().stop();
    co_return CommandReply::null();
}

Awaitable<CommandReply> ws_send(std::shared_ptr<CloudService> service, std::string text) {
    co_return CommandReply::from(ws_send_text(*service->ws_bridge().slot(), std::move(text)));
}

}  // namespace tavro::cloud
