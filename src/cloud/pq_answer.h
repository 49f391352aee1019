// What the byte bridge makes of a send: the class of a failed one, the answer read under a size
// cap, and the bytes the front end receives.
//
// Transport classes. A failed send gets one of seven classes, decided from the facts the HTTP client
// records (net::TransferError), never from error texts, by these rules in order:
//   1. "connect_timeout"   timed out while setting the connection up: the connect time-out ran
//                          out, or the system's connect timed out (a shorter total time-out of the
//                          request's own running out first is a "timeout")
//   2. "dns"               the host's (or the proxy's) name did not resolve
//   3. "tls"               the TLS handshake or the certificate failed, or a fatal TLS alert ended
//                          the connection later (a record that did not decrypt, the peer's alert),
//                          unless the peer reset the connection under it (then rule 4)
//   4. "connection_reset"  the system reported a reset, an aborted connection or a broken pipe
//   5. "connection_reset"  the server closed the connection before any answer (nothing received,
//                          an unexpected end of the stream, or a reused connection lost before
//                          the answer, whose resend was refused)
//   6. "timeout"           any other time-out: the request's total, the silence limit, the system's
//   7. "connect_failed"    the connection could not be set up (refused, unreachable, ...)
//   8. "other"             anything else, a head that never ends (larger than the client holds)
//                          among them
//
// `read_capped_response` takes an answer whose head has arrived, in four steps:
//   1. its status, never judged;
//   2. its first Content-Type when every byte is TAB or visible ASCII (absent otherwise);
//   3. an announced length above `limit` fails at once, before any body byte is read;
//   4. the body's pieces: one that would pass `limit` fails before it is kept.
// Both failures read "the answer is too large"; a failure while the body streams answers the
// client's text. At most `limit` bytes are ever held.
//
// `frame_api_response`: a u32 big-endian length N, then N bytes of compact JSON
// {"content_type":...,"status":...} (keys sorted, content_type null when absent), then the body.
// One buffer of the exact size, one copy of the body.
//
// Pure functions and one coroutine; no state, no lock; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "net/http_client.h"
#include "net/transfer_error.h"
#include "runtime/awaitable.h"

namespace tavro::cloud {

enum class TransportClass : std::uint8_t {
    ConnectTimeout,
    Dns,
    Tls,
    ConnectionReset,
    Timeout,
    ConnectFailed,
    Other,
};

// "connect_timeout", "dns", "tls", "connection_reset", "timeout", "connect_failed", "other".
[[nodiscard]] std::string_view to_string(TransportClass transport_class);

[[nodiscard]] TransportClass classify_transport_error(const net::TransferError& error);

inline constexpr std::string_view kAnswerTooLarge = "the answer is too large";

struct ApiAnswer {
    std::uint16_t status = 0;
    std::optional<std::string> content_type;
    net::Bytes body;
};

[[nodiscard]] Awaitable<Result<ApiAnswer>> read_capped_response(net::HttpResponse response,
                                                                std::uint64_t limit);

[[nodiscard]] net::Bytes frame_api_response(const ApiAnswer& answer);

}  // namespace tavro::cloud
