// The session commands: restore_session, persist_session and clear_session (sign-out).
//
// restore_session (app, `CloudService`, `IdentityState`; no argument of the page), under the
// session-file lock from the read to the apply, so that a sign-out is wholly before or after it (a
// sign-out between would leave the signed-out cookie in the client it just made):
//   1. "session.json" with the session key; a failure counts as no file;
//   2. read and opened; absent: "[session] restore: no session file (or undecryptable) → showing
//      login" and {"status":"none"}, touching neither cloud mode nor the identity session;
//   3. only when no cloud client exists, cloud mode is set up (`configure_cloud_mode`) with the
//      stored `api_url`, or the built-in origin when that is empty; its error ends the command;
//   4. the client in force ("Cloud mode not initialized" without one), kept for the next steps;
//   5. the identity cookies loaded (once per process; the client answered is dropped);
//   6. `apply_stored_session` (stored_session.h), its outcome the answer.
// It never rewrites or removes the file.
//
// persist_session (app, `CloudService`, jwt text):
//   1. the client in force when the page asks, or "Cloud mode not initialized" before any file is
//      touched; then, under the session-file lock, nothing more is done (null, and a "[session]"
//      line) once that client is no longer the one in force: a sign-out that ran meanwhile has
//      removed the file, which must not come back with the signed-out token;
//   2. "session.json" with the key (its error unchanged);
//   3. `snapshot_session` of the client with the token;
//   4. written (replacing any earlier one, a pending mark included): "encrypt session",
//      "write session: {}";
//   5. null.
//
// clear_session (app, `CloudService`, `CacheStore`, `IdentityState`, optional flag `pending`):
//   1. the three session files with their keys (`session_files`), its error ending the command
//      before anything else is done (it may create the folder and the key); but a complete
//      sign-out needs only the paths, so when only the key cannot be had (a keyring that stays
//      locked) it goes on with the folder alone, after the line "[session] sign-out without the
//      session key ({error}); the session files are removed all the same", and answers null: the
//      user asked to be signed out, and is;
//   2. the cloud WebSocket connection stopped (`WsBridge::stop`: a start still connecting gives up
//      too);
//   3. the cache emptied;
//   4. pending true, under the session-file lock:
//      1. a readable "session.json" is written back with `logout_pending` true (its error ends the
//         command, before the marker);
//      2. an unreadable or missing one is left as it is, never created;
//      3. the marker "identity-logout-pending.bin" (the sealed byte "1"), its error ending the
//         command;
//      4. null; both clients keep their cookies;
//   5. pending false or absent, under the session-file lock and then the identity-file lock, held
//      to the end, so a persist or an identity save that ends meanwhile is ordered before or after
//      the sign-out, never between its removals and its resets:
//      1. "session.json", "identity-session.bin", "identity-logout-pending.bin" removed, each
//         failure ignored; then the temporaries that writes of them cut short left behind (a
//         sealed copy is readable with the key, which stays), and the folder flushed so that the
//         removals outlast a power cut (a failure is the line "[session] sign-out: the removals
//         may not outlast a power cut: {cause}");
//      2. the cloud client in force, if any (none: on to step 6, no client is made);
//      3. a fresh client for its `api_url` with an empty jar ("http client: {}" ends the command,
//         the old client staying);
//      4. it replaces the old one only while the slot still holds the client read in step 5.2: a
//         mode switch or mode none in between keeps its result, a client is never revived;
//   6. `reset_identity_client`, its error ending the command;
//   7. null.
// Nothing is rolled back when a later step fails. Two sign-outs may overlap; each does every step.
//
// Error texts that reach the page name files by their place in the application data folder
// ("write session: rename over session.json: …"), never by the user's home path.
//
// Threads: coroutines on the asynchronous runtime; file and SQLite work on the blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cloud/cloud_service.h"
#include "commands/product_router.h"
#include "identity/cache/cache_store.h"
#include "identity/http/identity_client.h"
#include "runtime/app.h"
#include "runtime/awaitable.h"
#include "runtime/command_call.h"

namespace tavro::identity {

[[nodiscard]] Awaitable<CommandReply> restore_session(AppHandle app,
                                                      std::shared_ptr<cloud::CloudService> service,
                                                      std::shared_ptr<IdentityState> identity);

[[nodiscard]] Awaitable<CommandReply> persist_session(AppHandle app,
                                                      std::shared_ptr<cloud::CloudService> service,
                                                      std::string jwt);

[[nodiscard]] Awaitable<CommandReply> clear_session(AppHandle app,
                                                    std::shared_ptr<cloud::CloudService> service,
                                                    std::shared_ptr<CacheStore> cache,
                                                    std::shared_ptr<IdentityState> identity,
                                                    std::optional<bool> pending);

// Binds restore_session, persist_session and clear_session.
void register_session_commands(commands::ProductRouter& router);

}  // namespace tavro::identity
