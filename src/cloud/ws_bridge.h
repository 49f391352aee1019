// The cloud WebSocket bridge: at most one live connection to "/ws" on the API origin, opened by the
// front end, whose frames and status reach every window as events.
//
// Commands:
// - start_ws (app, service, "sid", "auth"): opens a connection authenticated by the session
//   identifier (query key "pq_sid"), the cloud jar's Cookie header and `auth` as the first text
//   frame. The connection that was current is retired only once the new one is open and
//   authenticated; a failed start leaves it untouched. Answers null once the new one is stored.
// - stop_ws (service): retires the current connection (`WsBridge::stop`), and a start still
//   connecting gives up; always null.
// - ws_send (service, "text"): queues one text frame; "ws: frame too large" (over 262144 bytes,
//   checked first), "ws: not connected", "ws: busy" (256 messages already wait).
// None of them looks at the cloud-mode flag: switching cloud mode off stops the connection.
//
// Events, in the order the reader produces them: "tavro://ws-status" {"conn", "status"} with
// "connected" once when a connection's reader starts; "tavro://ws" with each text frame;
// "tavro://ws-bin" with each binary frame in standard base64; "tavro://ws-status" with
// "disconnected" once when the connection ends by itself (close from the server, an error, the
// end of the stream, kWsIdleTimeout of silence, or a ping that cannot be answered). A connection
// retired from outside (stop_ws, a new start_ws, cloud mode off, sign-out) gets no "disconnected".
//
// Each connection has two tasks on its own strand: the reader relays what arrives and answers
// pings through the outgoing queue; the writer sends what is queued, one message at a time, and
// closes the socket when the queue ends. Neither holds a lock while it waits.
//
// Threads: the commands and the tasks run on the asynchronous runtime; see ws_bridge_state.h for
// the slot's lock. Errors are message strings as listed under each function.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/errors.h"
#include "base/url.h"
#include "cloud/cloud_service.h"
#include "cloud/ws_bridge_state.h"
#include "net/websocket.h"
#include "runtime/app.h"
#include "runtime/awaitable.h"
#include "runtime/command_call.h"

namespace tavro::cloud {

// The largest text the front end may send, in UTF-8 bytes.
inline constexpr std::size_t kWsTextLimit = 262144;

// What a connection's reader hands on.
struct WsStatus {
    std::uint64_t conn = 0;
    std::string_view status;  // "connected" or "disconnected"
};
struct WsText {
    std::string text;
};
struct WsBinary {
    std::string bytes;
};
using WsEvent = std::variant<WsStatus, WsText, WsBinary>;

// Takes each event of one connection, from the reader's strand; safe to call from any thread.
using WsEventSink = std::shared_ptr<const std::function<void(WsEvent)>>;

// The event's name and its JSON payload: {"conn","status"} (in that order), or the text, or the
// bytes in standard base64 with "=" padding, each as a JSON string.
[[nodiscard]] std::pair<std::string_view, std::string> ws_event_json(const WsEvent& event);

// Emits the event to every window of `app`. A failed emission is ignored.
void forward_ws_event(App& app, WsEvent event);

// The sink `start_ws` makes for one connection: forwards to the app while it lives.
[[nodiscard]] WsEventSink make_ws_event_sink(const AppHandle& app);

// "wss://{host[:port]}/ws" for an https origin, "ws://..." for http, else the origin text and
// "/ws".
[[nodiscard]] std::string ws_url_from_api_url(const Url& api_url);

// Adds "pq_sid={sid}" after "?" (or "&" when the URL has a "?"). The sid must be 1 to 128 bytes of
// A-Z, a-z, 0-9, "_" and "-", else "ws: invalid session".
[[nodiscard]] Result<std::string> append_pq_sid(std::string_view url, std::string_view sid);

// Opens the connection for `request`, sends `auth` as its first frame, retires the current
// connection, numbers the new one and starts its tasks, and stores it, unless the bridge was
// stopped from outside after the start saw `stops_seen` stops (ws_bridge_state.h):
//    1. Open within `connect_timeout`: "ws connect: timeout", or "ws connect: {cause}".
//    2. The socket's two halves; a stop since `stops_seen` gives "ws: stopped while connecting"
//       here already (the socket is dropped unauthenticated: it was opened with a session that
//       may be over).
//    3. `auth` as one text frame, straight on the socket: "ws auth send: {cause}" (the new socket is
//       dropped; the current connection is untouched).
//    4. Under the slot's mutex: a stop since `stops_seen` gives "ws: stopped while connecting" (the
//       new socket is dropped; the slot is left as it is); otherwise the current connection, if
//       any, is taken out and retired.
//    5. The outgoing queue (kWsQueueCapacity).
//    6. The number (`WsBridge::take_number`).
//    7. The writer task, on the connection's strand.
//    8. Lock the slot: poisoned: "ws: state poisoned"; a stop since `stops_seen`: "ws: stopped while
//       connecting" (either way the writer finds its queue ended and closes the socket, and the
//       number is used up).
//    9. Under the lock, the reader task, on the same strand.
//   10. Take out a connection another start stored meanwhile.
//   11. Store the new connection.
//   12. Unlock, then retire what step 10 took (`retire_ws_connection`): it is stopped as step 4
//       stops a connection, never left running where nothing can reach it.
[[nodiscard]] Awaitable<Status> open_ws_connection(CloudService& service,
                                                   net::WsOpenRequest request, std::string auth,
                                                   WsEventSink sink,
                                                   std::chrono::milliseconds connect_timeout,
                                                   std::chrono::milliseconds idle_timeout,
                                                   std::uint64_t stops_seen);

// One message as the reader relays it (step 3 of `ws_reader_task`): a text or binary message to
// `emit`, a ping answered by queueing a pong with its payload through `sender` without waiting, a
// pong ignored.
// Answers whether the connection goes on: false for a close, and for a ping whose pong finds the
// queue full or closed.
[[nodiscard]] bool relay_ws_message(net::WsMessage message,
                                    const std::function<void(WsEvent)>& emit,
                                    WsQueue::Sender& sender);

// The reader of one connection:
//   1. Status "connected".
//   2. Wait for the next message, at most `idle_timeout` from now.
//   3. `relay_ws_message`; the connection goes on: go to 2; else go to 4. An error, the end of
//      the stream or the deadline: go to 4.
//   4. End the queue for the writer at once, as if every sender had gone, whatever the slot holds:
//      the writer sends what is queued, closes the socket and ends.
//   5. Lock the slot (poisoned: go to 7); take the stored connection only when its number is this
//      one's; unlock.
//   6. Drop what was taken.
//   7. Status "disconnected".
// Cancelled while it waits in step 2, it stops there: no event, the slot untouched. Steps 4 to 7
// never wait.
[[nodiscard]] Awaitable<void> ws_reader_task(std::chrono::milliseconds idle_timeout,
                                             WsEventSink sink, net::WsReceiver receiver,
                                             WsQueue::Sender sender, std::shared_ptr<WsSlot> slot,
                                             std::uint64_t number);

// The writer of one connection:
//   1. Wait for the next queued message; the queue ended: go to 3.
//   2. Send it and wait until it is written; an error: go to 3; else go to 1.
//   3. Close the queue (from now on every enqueue finds it closed), then send a Close frame with no
//      code and wait for it, whatever its outcome.
//   4. End, dropping the socket's sending half.
[[nodiscard]] Awaitable<void> ws_writer_task(net::WsSender sender, WsQueue::Receiver receiver);

// Queues one text frame of the front end: "ws: frame too large", "ws: not connected" (no
// connection, a poisoned slot, or a writer that has ended) or "ws: busy" (the queue is full).
[[nodiscard]] Status ws_send_text(WsSlot& slot, std::string text);

// start_ws:
//   1. A shared reference to the client and the bridge's count of stops, copied together under
//      the client lock's read side (held for the copy only): no client: "Cloud mode not
//      initialized" (the sid is not looked at).
//   2. The URL from the client's API origin (`ws_url_from_api_url`).
//   3. `append_pq_sid`: "ws: invalid session".
//   4. The jar's Cookie header for the API origin (`cloud_cookie_header`), if any.
//   5. Drop the reference: the network is never awaited with the client held.
//   6. The opening request: "ws request: {cause}" when the URL is refused.
//   7. The Cookie header, when step 4 gave one: a byte below 32 other than TAB, or 127: "invalid
//      cookie header". No other header: no Origin, no user agent, no sub-protocol.
//   8. The event sink for this connection.
//   9. `open_ws_connection` with the service's time-outs and the count of step 1; its message on
//      failure ("ws: stopped while connecting" after a stop_ws, cloud mode off or a sign-out that
//      came while it connected).
//  10. null.
[[nodiscard]] Awaitable<CommandReply> start_ws(AppHandle app, std::shared_ptr<CloudService> service,
                                               std::string sid, std::string auth);

[[nodiscard]] Awaitable<CommandReply> stop_ws(std::shared_ptr<CloudService> service);

[[nodiscard]] Awaitable<CommandReply> ws_send(std::shared_ptr<CloudService> service,
                                              std::string text);

}  // namespace tavro::cloud
