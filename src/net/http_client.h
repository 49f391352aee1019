// The HTTP client every subsystem shares: libcurl underneath, awaited by coroutines.
//
// An `HttpClient` is a set of settings and an optional cookie jar; it is immutable once built and
// shared by reference (`std::shared_ptr`), so any number of tasks send through it at once. Its
// transfers run on the transfer engine of the asynchronous runtime that awaits them (one libcurl
// multi handle and one thread per runtime, transfer_engine.h), which also pools connections: every
// client on that runtime reuses open connections to the same origin.
//
// What every request gets, whatever the settings:
// - http and https only, also for redirects; TLS peer and host verified against the system's CA
//   store; HTTP/2 over TLS when the server offers it; proxies from the environment (http_proxy,
//   https_proxy, all_proxy, no_proxy), as libcurl reads them;
// - no header of the client's own beyond Host, Content-Length and the settings' default headers:
//   no User-Agent, no Accept-Encoding (nothing compressed is offered or decoded), no
//   "Expect: 100-continue", and no "Content-Type: application/x-www-form-urlencoded" on a POST
//   whose caller gave none;
// - the jar's Cookie header for the URL, and every Set-Cookie of the answer stored into the jar as
//   soon as the answer's head has arrived (a redirect answer's too);
// - redirects are followed only when the settings say so.
//
// Sending (`send`) answers once the answer's head has arrived, whatever its status, or with the
// failure (a `TransferError`, facts rather than text). A head larger than 256 KiB fails the send
// (`Limit::HeadLimit`). The body is then read piece by piece
// (`HttpResponse::next_chunk`); the request's body limit is enforced while it is read: an announced
// length beyond it fails before any body byte is taken, and a piece that would pass it fails the
// transfer, so no more than the limit is ever held.
//
// A server may answer before it has read the request's body (RFC 9113 section 8.1, RFC 9110
// section 15: a 413, or a 2xx). An answer is the call's answer once it is whole as its protocol
// ends one: on HTTP/2 its stream's END_STREAM (a head without it is not whole, whatever length it
// announces), on HTTP/1.1 its announced length (none for a 204 or 304), its last chunk or the
// close. Its body then ends at once for the caller, whether or not any of the request's body has
// gone out, whatever came with it or after it (a RST_STREAM NO_ERROR, a GOAWAY, the close), and
// whatever libcurl then makes of the transfer's end. The request's body goes on for as long as
// the server reads it: it stops when the server resets the stream, closes the connection, or
// answers an HTTP/1.1 error (libcurl's rule), or once it has made no progress for the read
// time-out, as long as the client waits for any silent server (no read time-out: it is not
// stopped for its silence); the HTTP/2 stream is then reset (CANCEL), so the server holds nothing
// for it. A stream whose answer and body are both whole ends without a reset of the client's. A
// chunked HTTP/1.1 answer is whole only when libcurl ends the transfer (libcurl tells its caller
// nothing of the last chunk), so a server that sends one early and reads no more is left to the
// time-outs. The HTTP/2 facts come from libcurl's own nghttp2 session (stream_watch.h); where
// they are not heard (a libcurl with another HTTP/2 layer, a program that lost the stand-ins),
// an HTTP/2 answer is whole at its announced length, as libcurl itself ends it, or when libcurl
// ends the transfer.
//
// Cancellation: a task cancelled while it awaits `send` or `next_chunk` stops the transfer;
// dropping an `HttpResponse` before its body ended stops it too. A transfer that ends before its
// answer has, so stopped or by any of its limits, leaves no connection behind that the server
// may have ended unseen: an HTTP/1.1 connection is closed with it, and an HTTP/2 one too unless
// other transfers still use it. A kept connection the server has ended (GOAWAY, or TLS's
// close_notify) is given no request: the request goes on a new connection. Thread-safety:
// `HttpClient` from any thread; an `HttpResponse` belongs to one task at a time.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/url.h"
#include "net/cookie_jar.h"
#include "net/transfer_error.h"
#include "runtime/awaitable.h"

namespace tavro::net {

using Bytes = std::vector<std::uint8_t>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

namespace detail {
struct Transfer;
class TransferEngine;
}  // namespace detail

enum class RedirectPolicy : std::uint8_t {
    None,    // an answer with a redirect status is handed back as it is
    Follow,  // follow up to 10 redirects to http and https URLs, each hop with its own cookies
    // As Follow, to https URLs only: a redirect elsewhere is handed back as it is, so a client whose
    // endpoint must stay secure is never led off https.
    FollowHttpsOnly,
};

// A transfer slower than `bytes_per_second` for `duration` on end is aborted: a link that still
// trickles is caught where a silence limit would wait for ever.
struct LowSpeedLimit {
    std::uint32_t bytes_per_second = 0;
    std::chrono::seconds duration{0};
};

// A change to every transfer of a client, applied after the client's own settings. The product
// builds none; tests use one to reach local servers (a resolve list, a test CA, a failing resolver)
// without any switch in the product.
class TransferTweak {
public:
    virtual ~TransferTweak() = default;
    virtual void apply(CURL* easy) const = 0;
};

struct HttpClientSettings {
    // The longest time to set up a connection: resolving, TCP and TLS. None: libcurl's 300 s.
    std::optional<std::chrono::milliseconds> connect_timeout{};
    // Once connected, the longest silence: while waiting for the answer's head, then between two
    // pieces of it. Upload progress counts as activity. After a whole answer that came while the
    // body was going out, the longest the body may make no progress before the client stops
    // sending it: the server has plainly stopped reading. None: no such limit.
    std::optional<std::chrono::milliseconds> read_timeout{};
    // The longest time for a whole request, connecting to the body's end. A request may replace
    // it with its own. None: no limit.
    std::optional<std::chrono::milliseconds> total_timeout{};
    // None: no such limit. Its failure counts as a total time-out (`Limit::TotalTimeout`).
    std::optional<LowSpeedLimit> low_speed{};
    RedirectPolicy redirects = RedirectPolicy::None;
    // The jar whose cookies go out and into which answers' cookies go; none: no cookies at all.
    std::shared_ptr<CookieJar> cookie_jar{};
    // Headers sent with every request, before the request's own ("Accept: */*", say).
    HeaderList default_headers{};
    std::shared_ptr<const TransferTweak> tweak{};
};

enum class Method : std::uint8_t { Get, Post };

struct HttpRequest {
    HttpRequest(Method request_method, Url request_url)
        : method(request_method), url(std::move(request_url)) {}

    Method method;
    Url url;  // sent without its fragment
    // Sent in this order after the client's default headers; a repeated name goes out twice.
    // Names must be tokens and values free of CR, LF and NUL, or the request is refused.
    HeaderList headers{};
    // None or empty: no body. Shared, so that a request sent twice needs no copy.
    std::shared_ptr<const Bytes> body{};
    // Replaces the client's total time-out for this request.
    std::optional<std::chrono::milliseconds> total_timeout{};
    // The largest answer body this request will hold.
    std::uint64_t body_limit = std::numeric_limits<std::uint64_t>::max();
    // libcurl sends a request again by itself, on a new connection, when the kept-alive connection
    // it reused ends before any answer, though the server may have read the request and acted on
    // it. False refuses that: the send fails instead with the lost connection
    // (`TransferError::resend_refused`), so the request reaches the server at most once per send
    // and a caller that retries counts every delivery.
    bool resend_after_lost_connection = true;
};

// An answer whose head has arrived; its body is read with `next_chunk`. Move-only.
class HttpResponse {
public:
    HttpResponse(HttpResponse&& other) noexcept;
    HttpResponse& operator=(HttpResponse&& other) noexcept;
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;
    ~HttpResponse();

    [[nodiscard]] std::uint16_t status() const { return status_; }
    // The head's headers in arrival order, names as the server wrote them (HTTP/2: lower case).
    [[nodiscard]] const HeaderList& headers() const { return headers_; }
    // The first value of the header `name` (compared without ASCII case); nullopt when absent.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
    // The length the answer announced (Content-Length); nullopt when it announced none.
    [[nodiscard]] std::optional<std::uint64_t> content_length() const { return content_length_; }

    // The next piece of the body (never empty), nullopt once the body has ended, or the failure
    // that ended it (`Limit::BodyLimit` when it outgrew the request's limit).
    [[nodiscard]] Awaitable<Result<std::optional<Bytes>, TransferError>> next_chunk();

private:
    friend class HttpClient;
    HttpResponse(std::shared_ptr<detail::Transfer> transfer, detail::TransferEngine* engine)
        : transfer_(std::move(transfer)), engine_(engine) {}
    void release();

    std::shared_ptr<detail::Transfer> transfer_;
    detail::TransferEngine* engine_ = nullptr;
    std::uint16_t status_ = 0;
    HeaderList headers_;
    std::optional<std::uint64_t> content_length_;
};

class HttpClient {
public:
    // Fails with "http client: {}" when libcurl cannot be set up.
    [[nodiscard]] static Result<std::shared_ptr<HttpClient>> create(HttpClientSettings settings);

    // Sends `request` on the engine of the awaiting task's runtime; answers when the answer's head
    // has arrived or the send failed. Must be awaited on an AsyncRuntime.
    [[nodiscard]] Awaitable<Result<HttpResponse, TransferError>> send(HttpRequest request) const;

    [[nodiscard]] const HttpClientSettings& settings() const { return settings_; }
    [[nodiscard]] const std::shared_ptr<CookieJar>& cookie_jar() const {
        return settings_.cookie_jar;
    }

private:
    explicit HttpClient(HttpClientSettings settings) : settings_(std::move(settings)) {}
    [[nodiscard]] Awaitable<Result<HttpResponse, TransferError>> send_once(
        HttpRequest request) const;

    HttpClientSettings settings_;
};

}  // namespace tavro::net
