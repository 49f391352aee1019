// The loopback sign-in listener: the address the identity service sends the browser back to,
// "http://127.0.0.1:{port}/auth/identity", with a port the system chose for this one sign-in.
//
// `open_sign_in_loopback` binds a listener on 127.0.0.1 (port 0) and starts its accept loop as a
// task of the App's runtime; it answers the port and the `LoopbackStop` that ends the loop. The
// loop accepts until the first of: the stop is signalled, its lifetime (600 s from its start) has
// passed, or an accept fails; it then closes the port. Each accepted connection is served by a task
// of its own (request_head.h says what it answers): the head is read within the per-connection
// limit (5 s; a client that has not sent a whole head by then is disconnected without a byte), the
// answer is written within a fresh limit, the sending side shut down, and the connection closed.
// One request per connection, never a second. No connection is turned away: when
// `max_connections` are held already, the one that has waited longest for its head is closed to
// make room for the new one, so the descriptors stay bounded and idle local sockets cannot keep the
// browser's return out.
//
// Ownership: the accept loop owns the listening socket and a reference to the return callback;
// each connection task owns its socket. Nobody waits for them; the stop only asks.
// Threads: `open_sign_in_loopback` from any thread (the prepare command's task); the loop and the
// connections run on the runtime's workers, several at once, each on a strand of its own; a
// connection closed to make room is closed on its own strand.
// Errors: binding or reading the bound address answers the system's text; everything after that
// (accept, read and write errors) ends the loop or the connection quietly.
#pragma once

#include <cstdint>
#include <memory>

#include "base/errors.h"
#include "identity/sign_in/browser_return.h"
#include "identity/sign_in/sign_in_state.h"
#include "runtime/app.h"

namespace tavro::identity {

struct OpenedLoopback {
    std::uint16_t port = 0;
    SharedLoopbackStop stop;
};

// Binds 127.0.0.1:0, reads the port and starts the accept loop with `forward` and `limits`.
[[nodiscard]] Result<OpenedLoopback> open_sign_in_loopback(
    App& app, std::shared_ptr<const LoopbackReturnCallback> forward, const LoopbackLimits& limits);

}  // namespace tavro::identity
