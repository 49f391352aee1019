#include "cloud/pq_send.h"

#include <utility>

#include "base/diagnostics.h"
#include "cloud/pq_request.h"
#include "config/service_hosts.h"

namespace tavro::cloud {

namespace {

constexpr std::string_view kIdentityNotAvailable = "that identity request is not available";

// Why the sending step failed: the send itself (wrapped by each target in its own words) or the
// reading of the answer (the same words for both).
struct SendFailure {
    enum class Kind { Transport, Read } kind;
    std::string message;
};

bool retried_after(TransportClass transport_class) {
    return transport_class == TransportClass::Dns ||
           transport_class == TransportClass::ConnectionReset ||
           transport_class == TransportClass::ConnectTimeout;
}

// The sending step both targets share.
//   1. Note the start on a monotonic clock; build the request anew and send it.
//   2. An answer's head: read it under the cap.
//   3. A failure before the head: classify it and emit "transport failure".
//   4. Retry once after the delay when the request is retryable and the class allows it.
Awaitable<Result<ApiAnswer, SendFailure>> send_with_retry(
    const net::HttpClient& client, Url url, net::Method method, net::HeaderList headers,
    std::optional<std::chrono::milliseconds> timeout, std::shared_ptr<const net::Bytes> body,
    bool retryable) {
    for (int attempt = 0;; ++attempt) {
        // 1.
        const auto started = std::chrono::steady_clock::now();
        net::HttpRequest request(method, url);
        request.headers = headers;
        request.body = body;
        request.total_timeout = timeout;
        request.body_limit = kPqByteLimit;
        // Every delivery is an attempt: a kept-alive connection lost under the request fails this
        // one, rather than libcurl sending the request again unseen.
        request.resend_after_lost_connection = false;
        auto sent = co_await client.send(std::move(request));
        // 2.
        if (sent) {
            auto answer = co_await read_capped_response(std::move(*sent), kPqByteLimit);
            if (!answer)
                co_return std::unexpected(SendFailure{SendFailure::Kind::Read, answer.error()});
            co_return std::move(*answer);
        }
        // 3.
        const TransportClass transport_class = classify_transport_error(sent.error());
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        warn(kTransportFailureTarget, "transport failure",
             {{"host", url.hostname()},
              {"class", to_string(transport_class)},
              {"elapsed_ms", std::to_string(elapsed.count())},
              {"attempt", std::to_string(attempt)}});
        // 4.
        if (attempt == 0 && retryable && retried_after(transport_class)) {
            co_await sleep_for(kPqRetryDelay);
            continue;
        }
        co_return std::unexpected(SendFailure{
            SendFailure::Kind::Transport,
            "net:" + std::string(to_string(transport_class)) + " " + sent.error().message});
    }
}

net::Method method_of(std::string_view method) {
    return method == "GET" ? net::Method::Get : net::Method::Post;
}

}  // namespace

bool pq_route_is_idempotent(std::string_view method, std::string_view path, bool idempotent) {
    if (method == "POST" && path == "/pq/0rtt") return true;
    if (method == "GET" && path == "/pq/advert") return true;
    return idempotent;
}

Awaitable<Result<ApiAnswer>> send_pq_request(std::shared_ptr<const AppService> api,
                                             PqSend request) {
    // 1. The service's web origin as the Origin, after the descriptor's headers.
    net::HeaderList headers = std::move(request.headers);
    headers.emplace_back("origin", std::string(config::kWebOrigin));
    // 2. The URL on the API origin.
    auto url = validate_api_target(api->api_url, request.path);
    if (!url) co_return fail("Request refused: " + url.error());
    // 3. The method.
    if (request.method != "POST" && request.method != "GET") {
        co_return fail("Request refused: method " + request.method);
    }
    const bool retryable = pq_route_is_idempotent(request.method, request.path, request.idempotent);
    auto answer = co_await send_with_retry(*api->client, std::move(*url), method_of(request.method),
                                           std::move(headers), request.timeout,
                                           std::move(request.body), retryable);
    if (!answer) co_return fail("Request failed: " + answer.error().message);
    co_return std::move(*answer);
}

Awaitable<Result<ApiAnswer>> send_pq_request(std::shared_ptr<const IdentityEndpoint> identity,
                                             PqSend request) {
    // The identity target's rules: a path from the root of the identity origin, GET or POST.
    const std::string_view path = request.path;
    if (path.empty() || path.front() != '/' || (path.size() > 1 && path.starts_with("//"))) {
        co_return fail(std::string(kIdentityNotAvailable));
    }
    auto url = Url::parse(path, identity->origin_url);
    if (!url || url->scheme() != identity->origin_url.scheme() ||
        url->hostname() != identity->origin_url.hostname() ||
        url->port_or_default() != identity->origin_url.port_or_default()) {
        co_return fail(std::string(kIdentityNotAvailable));
    }
    if (request.method != "GET" && request.method != "POST") {
        co_return fail(std::string(kIdentityNotAvailable));
    }
    net::HeaderList headers{{"Origin", identity->origin_ascii}};
    headers.insert(headers.end(), request.headers.begin(), request.headers.end());
    const bool retryable = pq_route_is_idempotent(request.method, request.path, request.idempotent);
    auto answer = co_await send_with_retry(*identity->client, std::move(*url),
                                           method_of(request.method), std::move(headers),
                                           request.timeout, std::move(request.body), retryable);
    if (!answer) {
        if (answer.error().kind == SendFailure::Kind::Read) {
            co_return fail("Request failed: " + answer.error().message);
        }
        co_return fail("identity unreachable: " + answer.error().message);
    }
    co_return std::move(*answer);
}

}  // namespace tavro::cloud
