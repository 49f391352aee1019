// The identity client: the HTTP client with which the shell talks to the identity service (the
// byte bridge's "identity" target), and `IdentityState`, the managed state that holds the current
// one and keeps its cookies across restarts.
//
// An `IdentityClient` is built whole and never changed but for its jar's content: the identity
// service's https origin (path "/"), the origin's ASCII text, and an HTTP client that follows no
// redirects, with a jar of its own, a connect time-out of 20 s and a total of 40 s per request (a
// request's own time-out replaces the 40 s) and no read time-out. A new client has an empty jar.
//
// `IdentityState` holds the shared reference to the current client behind an asynchronous
// reader-writer lock: readers copy the reference and let go at once; a reset is the only writer and
// holds the lock only for the swap. A request keeps the client it copied to its end, also across a
// reset. The state also implements the byte bridge's `cloud::IdentityLink`: loading the stored
// identity cookies once per state (identity_session.h) and saving them after each request; the
// assembly registers it under both types.
//
// "Once per process": the flag that lets the stored cookies be read at most once lives in the
// state, and the program makes one state per process. A reset sets the flag, so a client made by a
// reset never receives the old cookies.
//
// Threads: every coroutine on the asynchronous runtime; `IdentityState::create` anywhere (the setup
// step calls it on the main thread). Errors: "identity url: {}", "identity url must be an https
// origin (got {})", "identity client: {}".
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "cloud/identity_link.h"
#include "net/cookie_jar.h"
#include "net/http_client.h"
#include "runtime/app.h"
#include "runtime/async_mutex.h"
#include "runtime/async_rw_lock.h"
#include "runtime/awaitable.h"

namespace tavro::identity {

inline constexpr std::chrono::seconds kIdentityConnectTimeout{20};
inline constexpr std::chrono::seconds kIdentityTotalTimeout{40};

// The bridge's view of the identity client is the whole client: origin, origin text, HTTP client
// (whose jar holds the identity cookies).
using IdentityClient = cloud::IdentityEndpoint;

// An HTTP client for the identity service whose cookie store is `jar`, with the settings of the
// header comment. "identity client: {}" when it cannot be built. `tweak` is for tests only.
[[nodiscard]] Result<std::shared_ptr<net::HttpClient>> build_identity_http_client(
    std::shared_ptr<net::CookieJar> jar, std::shared_ptr<const net::TransferTweak> tweak = nullptr);

// A new client for `origin_text` with an empty jar:
//   1. parse it ("identity url: {parser's text}");
//   2. https, or http to localhost, 127.0.0.1 or [::1]; path "/"; no query, fragment, user name or
//      password ("identity url must be an https origin (got {origin_text})");
//   3. a new jar and `build_identity_http_client` on it.
[[nodiscard]] Result<std::shared_ptr<const IdentityClient>> open_identity_client_for(
    std::string_view origin_text, std::shared_ptr<const net::TransferTweak> tweak = nullptr);

// `open_identity_client_for` the built-in identity origin.
[[nodiscard]] Result<std::shared_ptr<const IdentityClient>> open_identity_client(
    std::shared_ptr<const net::TransferTweak> tweak = nullptr);

// The Cookie header the client's jar sends to its origin; none when there is no cookie or a byte
// of it is neither TAB nor visible ASCII. (The bridge's own rule, one function for both.)
using cloud::identity_cookie_header;

// Adds the pairs of a stored Cookie header text to the client's jar, as if its origin had set each
// one: split at ";", each piece trimmed of white space, pieces without "=" skipped, each other
// piece handed to the jar as a Set-Cookie value (one the jar cannot take is dropped). A restored
// cookie is host-only for the identity host, path "/", with no expiry.
void restore_identity_cookies(const IdentityClient& client, std::string_view header_text);

class IdentityState final : public cloud::IdentityLink {
public:
    // init_identity_state: a state holding a new client for the built-in origin, or the error of
    // `open_identity_client` unchanged. `tweak` goes to every client of the state (tests only).
    [[nodiscard]] static Result<std::shared_ptr<IdentityState>> create(
        std::shared_ptr<const net::TransferTweak> tweak = nullptr);
    // The same for another origin (tests of the checks and of local servers).
    [[nodiscard]] static Result<std::shared_ptr<IdentityState>> create_for(
        std::string origin_text, std::shared_ptr<const net::TransferTweak> tweak = nullptr);

    IdentityState(const IdentityState&) = delete;
    IdentityState& operator=(const IdentityState&) = delete;

    // A copy of the current client, taken under the read side of the lock.
    [[nodiscard]] Awaitable<std::shared_ptr<const IdentityClient>> current_client();

    // reset_identity_client:
    //   1. a new client, built before any lock is taken (its error changes nothing);
    //   2. under the write side, it replaces the current one (no cookie carried over);
    //   3. the stored cookies count as loaded, so they are never read into the new client.
    [[nodiscard]] Awaitable<Status> reset_identity_client();

    // Whether the stored cookies have been loaded (or can no longer be).
    [[nodiscard]] bool session_loaded() const { return loaded_.load(); }

    // Held by everything that writes or removes "identity-session.bin" or the logout marker, and by
    // a sign-out across its removals and its reset, so that a save of a request that ends meanwhile
    // is ordered before or after it, never between.
    [[nodiscard]] Awaitable<AsyncMutexGuard> lock_identity_files() { return files_.lock(); }

    // cloud::IdentityLink (identity_session.cpp).
    [[nodiscard]] Awaitable<std::shared_ptr<const IdentityClient>> load_identity_session(
        AppHandle app) override;
    [[nodiscard]] Awaitable<void> save_identity_session(
        AppHandle app, std::shared_ptr<const IdentityClient> client,
        std::optional<std::string> before) override;

private:
    IdentityState(std::string origin_text, std::shared_ptr<const net::TransferTweak> tweak,
                  std::shared_ptr<const IdentityClient> client)
        : origin_text_(std::move(origin_text)),
          tweak_(std::move(tweak)),
          client_(std::move(client)) {}

    std::string origin_text_;
    std::shared_ptr<const net::TransferTweak> tweak_;
    AsyncRwLock lock_;
    std::shared_ptr<const IdentityClient> client_;
    // Set by the first load and by every reset; never cleared.
    std::atomic<bool> loaded_ = false;
    // Set once the one load has ended; callers that come earlier wait for it on `loading_`.
    std::atomic<bool> load_done_ = false;
    AsyncMutex loading_;
    AsyncMutex files_;
};

}  // namespace tavro::identity
