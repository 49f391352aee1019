// The cloud connection's commands on the product router, and the byte bridge itself.
//
// cloud_api_bytes (app, service, identity, the call's raw request): the front end's binary request
// to the API origin or the identity service. One call runs these steps; each passes or ends the call
// with the answer named, and steps 1 to 9 run before anything is sent:
//    1. The "tavro-request" header (name in any case, first value): missing, or holding a byte
//       other than TAB or 32..126: "cloud_api_bytes: missing request".
//    2. Its value read as a `PqMeta`: "cloud_api_bytes: bad request" when it does not read.
//    3. The body: raw bytes as they came (put together from the pieces the page sends; a body
//       that stops coming: "cloud_api_bytes: {why}"); JSON null: empty; a JSON array of integers
//       0..255: those bytes; any other JSON: "cloud_api_bytes: expects a byte body".
//    4. The cloud client, for both targets: "Cloud mode not initialized" without one.
//    5. Target identity: the identity client (`IdentityLink::load_identity_session`) and its
//       Cookie header as it was before; without a registered IdentityLink, the road's
//       missing-state answer for `identity`. From here, every ending runs step 11 first.
//    6. The route: POST "/pq/batch", POST "/pq/0rtt" or GET "/pq/advert", byte for byte, or
//       "cloud_api_bytes: {method} {path} is not a pq link request".
//    7. The size: a body over kPqByteLimit: "cloud_api_bytes: request too large"; a GET then sends
//       no body. (A raw body that large never gets here: the platform refuses it with the same
//       answer by its size, before any of it is sent and before step 1.)
//    8. The headers: `filter_pq_headers`.
//    9. The time-out: timeout_ms above 0 gives min(timeout_ms, 120000) ms per attempt; absent or 0
//       leaves the client's own limits.
//   10. `send_pq_request` to the target: its answer, or its message unchanged.
//   11. Target identity: `save_identity_session` with the client and the header of step 5, once.
//   12. The framed answer (`frame_api_response`), as raw bytes.
//
// Threads: each call is a task of its own on the asynchronous runtime; locks are held only to take
// shared references to the clients (steps 4 and 5).
#pragma once

#include <memory>

#include "cloud/cloud_service.h"
#include "cloud/identity_link.h"
#include "commands/product_router.h"
#include "runtime/app.h"
#include "runtime/awaitable.h"
#include "runtime/command_args.h"
#include "runtime/command_call.h"

namespace tavro::cloud {

inline constexpr std::chrono::milliseconds kPqTimeoutCeiling{120000};

[[nodiscard]] Awaitable<CommandReply> cloud_api_bytes(AppHandle app,
                                                      std::shared_ptr<CloudService> service,
                                                      OptionalState<IdentityLink> identity,
                                                      RawRequest request);

// Binds set_mode, get_current_mode, cloud_api_bytes and the WebSocket bridge's start_ws, stop_ws
// and ws_send (ws_bridge.h).
void register_cloud_commands(commands::ProductRouter& router);

}  // namespace tavro::cloud
