// Cloud mode: whether a cloud client exists, and which one. `CloudService` is the one shared state
// of the cloud connection; every command that reaches the cloud receives it as `service`.
//
// State: the mode flag behind one asynchronous reader-writer lock, the current `AppService` behind
// a second one. A reader holds a lock only to copy what it needs (the flag, or a shared reference
// to the client), never across network work, and never both locks at once.
//
// `configure_cloud_mode` is the only operation that switches cloud mode. Within one configuration
// the client is installed before the flag is set and the flag is cleared before the client is
// removed, so a reader between the two writes may see the new client with the old flag (mode cloud)
// or the flag false with the old client (mode none), but never the flag true without a client.
// Whole configurations are serialised (a FIFO guard held across both writes), so overlapping
// switches cannot interleave their writes and end with the flag and the client disagreeing.
//
// The service also holds the WebSocket bridge (`WsBridge`: the connection slot and the connection
// counter, ws_bridge_state.h) and how its connections are made; mode none stops the bridge's
// connection first.
//
// Threads: coroutines on the asynchronous runtime; `startup_cloud_init` on the main thread at
// start-up, before the service is registered. Lifetime: one per process, owned by the App.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "cloud/app_service.h"
#include "cloud/ws_bridge_state.h"
#include "net/http_client.h"
#include "runtime/async_mutex.h"
#include "runtime/async_runtime.h"
#include "runtime/async_rw_lock.h"
#include "runtime/awaitable.h"

namespace tavro::cloud {

enum class CloudMode : std::uint8_t { None, Cloud };

// "none" or "cloud".
[[nodiscard]] std::string_view to_string(CloudMode mode);

// Reads a whole JSON document holding one string that decodes to exactly "none" or "cloud" (JSON
// white space around it allowed). Anything else fails; the reader's message is the detail.
[[nodiscard]] Result<CloudMode> cloud_mode_from_json(std::string_view json_text);

// The mode as JSON text: the quoted name, "\"cloud\"" or "\"none\"".
[[nodiscard]] std::string cloud_mode_to_json(CloudMode mode);

class CloudService {
public:
    // `tweak` is given to every client this service builds, and `ws` says how WebSocket
    // connections are made; only tests give either.
    explicit CloudService(std::shared_ptr<const net::TransferTweak> tweak = nullptr,
                          WsOptions ws = {})
        : tweak_(std::move(tweak)), ws_options_(std::move(ws)) {}
    CloudService(const CloudService&) = delete;
    CloudService& operator=(const CloudService&) = delete;

    // The mode flag, read under the read side of its lock.
    [[nodiscard]] Awaitable<CloudMode> current_mode();

    // A shared reference to the client in force, or nullptr; the read lock is held only for the
    // copy.
    [[nodiscard]] Awaitable<std::shared_ptr<const AppService>> current_client();

    // What start_ws begins with: the client in force and the WebSocket bridge's count of stops,
    // read together under the read side of the client lock. A sign-out's swap and mode none's drop
    // stop the bridge under the write side, so a start that read the old client always finds
    // that stop counted when it looks again.
    struct ClientForWs {
        std::shared_ptr<const AppService> client;
        std::uint64_t ws_stops = 0;
    };
    [[nodiscard]] Awaitable<ClientForWs> current_client_for_ws();

    // Puts `fresh` into the slot only while the slot still holds `expected`, under the write side
    // of the client lock: a client that another command installed or removed meanwhile (a mode
    // switch, mode none, another sign-out) stays as it is. True when `fresh` went in. Either way,
    // under the write side, the WebSocket bridge is stopped (`WsBridge::stop`): a connection that
    // was opened with `expected`'s cookies meanwhile goes, and a start that read them gives up,
    // also when the slot changed hands in between.
    [[nodiscard]] Awaitable<bool> replace_client_if_current(
        std::shared_ptr<const AppService> expected, std::shared_ptr<const AppService> fresh);

    [[nodiscard]] const std::shared_ptr<const net::TransferTweak>& transfer_tweak() const {
        return tweak_;
    }

    [[nodiscard]] WsBridge& ws_bridge() { return ws_bridge_; }
    [[nodiscard]] const WsOptions& ws_options() const { return ws_options_; }

private:
    friend Awaitable<Status> configure_cloud_mode(CloudService& service, CloudMode mode,
                                                  std::optional<std::string> api_url);

    AsyncMutex configuring_;
    AsyncRwLock mode_lock_;
    bool cloud_ = false;
    AsyncRwLock client_lock_;
    std::shared_ptr<const AppService> client_;
    std::shared_ptr<const net::TransferTweak> tweak_;
    WsBridge ws_bridge_;
    WsOptions ws_options_;
};

// Switches cloud mode.
//
// Mode cloud:
//   1. The origin text: `api_url` as given (even empty or blank), or the built-in API origin.
//   2. `AppService::accept_origin` on it; its message on failure.
//   3. `build_cloud_http_client` on the accepted URL's text; its message on failure.
//   4. Under the client lock: the new client replaces the previous one (whose holders keep it).
//   5. Under the flag lock: the flag becomes true.
// A failure changes nothing. Every success starts with an empty jar, also for the same origin, and
// leaves an open WebSocket connection alone.
//
// Mode none (never fails; `api_url` is not looked at):
//   1. Stop the WebSocket bridge (`WsBridge::stop`): no status event for that connection, and a
//      start still connecting gives up.
//   2. Under the flag lock: the flag becomes false.
//   3. Under the client lock: the client is dropped, and the bridge stopped again with it, for a
//      start that read the client between steps 1 and 3.
//
// The locks are taken one at a time, only for their write; no network work is done.
[[nodiscard]] Awaitable<Status> configure_cloud_mode(CloudService& service, CloudMode mode,
                                                     std::optional<std::string> api_url);

// The start-up configuration: blocks the calling thread (the main thread, before the service is
// registered) until `configure_cloud_mode` for mode cloud has run on `runtime`. A failure writes
// the one line "[startup] cloud mode init failed: {message}" to standard error and start-up goes
// on with cloud mode off. `api_url` stays empty in the product (the built-in origin); tests give
// one to see a failure.
void startup_cloud_init(AsyncRuntime& runtime, CloudService& service,
                        std::optional<std::string> api_url = std::nullopt);

}  // namespace tavro::cloud
