// How a sign-out stops the cloud WebSocket connection without knowing the bridge that holds it.
//
// The WebSocket bridge registers an implementation as a managed state (`App::manage<WsStopper>`);
// clear_session looks it up and, when there is one, calls it. With none registered there is no
// connection to stop. `stop_ws_connection` takes the current connection out of the bridge's slot and
// ends it (its reader at once, so no "disconnected" status is emitted for it; its writer after at
// most 2 s), waiting for neither; with no connection, or a poisoned slot, it does nothing.
//
// Thread-safety: called from any thread (a runtime worker); must not block.
#pragma once

namespace tavro::cloud {

class WsStopper {
public:
    virtual ~WsStopper() = default;
    virtual void stop_ws_connection() = 0;
};

}  // namespace tavro::cloud
