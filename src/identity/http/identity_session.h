// The identity service's session cookies across restarts: the identity jar's Cookie header, sealed
// in "identity-session.bin" (sealed_file.h), put back into the jar the first time the process needs
// the identity client, and the command identity_forget that throws it away.
//
// For each identity-target request the byte bridge calls, in order, `load_identity_session`, then
// `identity_cookie_header` (before anything is sent), then `save_identity_session` with that header
// once the request is over, refused or not (IdentityState implements them, identity_client.h):
//
// load_identity_session (never fails, prints nothing):
//   1. callers that come before the one load has ended wait for it;
//   2. the first caller of the state claims the load (a reset claims it too, so a reset before any
//      load means no load at all);
//   3. the path and key of "identity-session.bin" (`session_file_and_key`); a failure ends the load;
//   4. the sealed file opened; absent, unreadable or not opening ends the load;
//   5. a plaintext that is not UTF-8 ends the load;
//   6. its pairs go into the jar of the client copied in step 2 (`restore_identity_cookies`);
//   7. the current client is answered.
//
// save_identity_session (never fails, prints nothing; the file follows the jar):
//   1. under the identity-file lock, a client that is no longer the current one saves nothing: a
//      request that outlived a reset (a sign-out, identity_forget) never writes its old cookies back;
//   2. the jar's header now, compared with the header taken before the request (not with the file):
//      none and none, or the same bytes, write nothing;
//   3. the path and key; a failure stops;
//   4. header none: the file is removed (a missing file is fine);
//   5. otherwise the header is sealed into the file; a failure is dropped, and retried only when
//      the header changes again.
//
// identity_forget (app, `IdentityState` as "state"; no argument of the page), under the
// identity-file lock:
//   1. "identity-session.bin", then "identity-logout-pending.bin", by their paths in the
//      application data folder (`session_folder`, which may create the folder; a failure skips
//      both files), each removed on its own, any failure ignored; then the temporaries that saves
//      of "identity-session.bin" cut short left behind, and the folder flushed so that the removals
//      outlast a power cut (failures passed over). Removing needs no key: a keyring that stays
//      locked (or asks for its password) neither holds the forget up nor keeps the cookies on disk
//      for the next start;
//   2. `reset_identity_client`;
//   3. null, or the reset's error (the files are gone by then).
// It touches neither "session.json" nor the cloud client, the WebSocket or the cache.
//
// Threads: coroutines on the asynchronous runtime; file work on the blocking pool.
#pragma once

#include <memory>

#include "commands/product_router.h"
#include "identity/http/identity_client.h"
#include "runtime/app.h"
#include "runtime/awaitable.h"
#include "runtime/command_call.h"

namespace tavro::identity {

[[nodiscard]] Awaitable<CommandReply> identity_forget(AppHandle app,
                                                      std::shared_ptr<IdentityState> state);

// Binds identity_forget.
void register_identity_commands(commands::ProductRouter& router);

}  // namespace tavro::identity
