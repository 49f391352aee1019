// The one redirect follower: sends a request, and while the answer is a redirect with a target
// that may be followed, sends it again to that target. Used by `HttpClient::send` for the
// `Follow*` policies and by callers that follow redirects themselves to word their own failures.
//
// The limit, the schemes a redirect may lead to, what an unfollowable redirect does (handed back
// as it is, or a failure in the caller's words) and the clock of a deadline across all hops are
// options. As browsers do, a 303, and a 301 or 302 after a POST, go on as a GET without the body.
// Awaited by one task at a time; pass the sender and the options as named locals (g++ 12
// mishandles the storage of a temporary inside a co_await).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/errors.h"
#include "net/http_client.h"
#include "net/transfer_error.h"
#include "runtime/awaitable.h"

namespace tavro::net {

// The words of a redirect that ends the send instead of being followed.
struct RedirectTexts {
    std::string too_many;        // one redirect more than the limit
    std::string bad_location;    // the context of the URL parser's error: "{bad_location}: {error}"
    std::string scheme_refused;  // a target whose scheme may not be followed
    std::string timed_out;       // the deadline passed before a hop could be sent
};

struct RedirectOptions {
    using Clock = std::chrono::steady_clock;

    // The most redirects followed.
    int limit = 10;
    // Targets on https only; otherwise http or https.
    bool https_only = false;
    // None: a redirect that cannot be followed (past the limit, a target that does not parse or
    // whose scheme is refused) is handed back as the answer. Set: it fails with these words.
    std::optional<RedirectTexts> fail_with{};
    // None: every hop keeps the request's own time-out. Set: all hops together end by this time,
    // each sent with what is left of it as its total time-out.
    std::optional<Clock::time_point> deadline{};
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

struct RedirectError {
    enum class Kind : std::uint8_t {
        Transfer,  // a hop's send failed (`transfer`)
        TooMany,   // the following kinds only with `fail_with`
        BadLocation,
        SchemeRefused,
        TimedOut,
    };
    Kind kind = Kind::Transfer;
    std::string message;  // the transfer's message or the options' words
    std::optional<TransferError> transfer{};
};

// Sends one hop: the answer's head, or the transfer's failure.
using SendOnce = std::function<Awaitable<Result<HttpResponse, TransferError>>(HttpRequest)>;

// The answer at the end of the redirects from `request`.
[[nodiscard]] Awaitable<Result<HttpResponse, RedirectError>> follow_redirects(
    const SendOnce& send, HttpRequest request, const RedirectOptions& options);

}  // namespace tavro::net
