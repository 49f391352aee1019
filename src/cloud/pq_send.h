// Sending one byte-bridge request: the rules of its target, the outgoing request, at most two
// attempts with the "transport failure" warning, and the answer read under the cap.
//
// Target api (`send_pq_request` with an AppService):
//   1. The header list gets ("origin", the service's web origin) at its end.
//   2. `validate_api_target` gives the URL, or "Request refused: {refusal}".
//   3. The method must be exactly "POST" or "GET", or "Request refused: method {method}".
// Target identity (`send_pq_request` with an IdentityEndpoint): the path must start with one "/"
//   (a lone "/" included), resolve against the identity origin and stay on it, and the method must
//   be "GET" or "POST"; otherwise "that identity request is not available". Its headers are
//   ("Origin", the identity origin) and then the list.
// Then, for both: GET when the method is "GET", else POST; the body only when not empty; the
// request's total time-out when given. Each attempt that fails before an answer's head emits the
// warning "transport failure" (target "tavro_app::cloud_mode"; fields host, class, elapsed_ms,
// attempt) and, when it was the first, the request is retryable (`pq_route_is_idempotent`) and its
// class is "dns", "connection_reset" or "connect_timeout", is sent once more after 300 ms. A send
// that fails for good answers "net:{class} {client's text}" inside "Request failed: {}" (api) or
// "identity unreachable: {}" (identity). The answer is read with a cap of kPqByteLimit; a failure
// there is "Request failed: {}" for both targets and is never retried. Any HTTP status is an answer.
// Each attempt puts the request on the wire once: libcurl's own resend after a reused connection
// is lost is refused, and the lost connection is that attempt's failure, so a request that is not
// retryable reaches the server at most once and a retryable one at most twice.
//
// The body is shared between attempts, never copied. No lock is held at any point; the request
// goes through the client given, whatever has replaced it since.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "cloud/app_service.h"
#include "cloud/identity_link.h"
#include "cloud/pq_answer.h"
#include "net/http_client.h"
#include "runtime/awaitable.h"

namespace tavro::cloud {

// The largest request body and the largest answer body: 16 MiB and 64 KiB.
inline constexpr std::uint64_t kPqByteLimit = 16842752;
inline constexpr std::chrono::milliseconds kPqRetryDelay{300};
inline constexpr std::string_view kTransportFailureTarget = "tavro_app::cloud_mode";

// POST "/pq/0rtt" and GET "/pq/advert" always; anything else only when marked idempotent.
[[nodiscard]] bool pq_route_is_idempotent(std::string_view method, std::string_view path,
                                          bool idempotent);

struct PqSend {
    std::string method{};
    std::string path{};
    bool idempotent = false;
    net::HeaderList headers{};  // filter_pq_headers's list
    std::optional<std::chrono::milliseconds> timeout{};
    std::shared_ptr<const net::Bytes> body{};
};

[[nodiscard]] Awaitable<Result<ApiAnswer>> send_pq_request(std::shared_ptr<const AppService> api,
                                                           PqSend request);
[[nodiscard]] Awaitable<Result<ApiAnswer>> send_pq_request(
    std::shared_ptr<const IdentityEndpoint> identity, PqSend request);

}  // namespace tavro::cloud
