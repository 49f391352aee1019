// Why a transfer of the HTTP client failed, as facts a caller can branch on.
//
// A failure is never judged from its text: libcurl's texts vary between versions and TLS backends
// (a reset during TLS reads "OpenSSL SSL_read: Connection reset by peer"). The record keeps what the
// client knows for certain: libcurl's code, the operating system's errno, how far the transfer had
// come, which of the client's own limits ended it, whether the TLS layer raised a fatal alert and
// whether a resend of libcurl's own was refused. `message` is for people and logs.
//
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::net {

struct TransferError {
    // How far the transfer had come when it failed.
    enum class Phase : std::uint8_t {
        Resolve,  // finding the host's address (or the proxy's)
        Connect,  // opening the connection
        Tls,      // the TLS handshake on a connection that was opening
        Send,     // connected: sending the request or waiting for the answer's head
        Receive,  // the head had arrived: reading the body
    };
    // Which of the client's own limits ended it, if one did.
    enum class Limit : std::uint8_t {
        None,
        ConnectTimeout,  // the connection was not set up in time (resolving and TLS included)
        TotalTimeout,    // the whole request took too long
        ReadTimeout,     // connected, nothing arrived for too long
        BodyLimit,       // the answer's body is larger than the request allowed
        // The answer's head is larger than the client holds (it never ended). On HTTP/2 the head
        // is held by libcurl's HTTP/2 layer, which refuses a head past its own buffer (128 KiB of
        // header lines) or past nghttp2's cap on CONTINUATION frames before the client sees it;
        // such a refusal, or one of a head that does not decode, is this limit too.
        HeadLimit,
        Invalid,  // the request itself could not be sent as given (a bad header, say)
    };

    Phase phase = Phase::Send;
    Limit limit = Limit::None;
    int curl_code = 0;  // CURLcode
    int os_error = 0;   // errno of the failing system call; 0 when the system did not fail
    // The TLS layer sent or received a fatal alert while the request was on the connection: a
    // record it could not decrypt, a message it did not expect, the peer's own alert. libcurl
    // reports these without an errno, as it reports a connection closed without a word.
    bool tls_alert = false;
    // libcurl's own sending of the request again, on a new connection, was refused: the request
    // asked to be sent once (`HttpRequest::resend_after_lost_connection`). libcurl sends again when
    // the reused connection the request went out on ended before any answer, and when the server
    // refused the request's HTTP/2 stream unprocessed (REFUSED_STREAM, on any connection).
    bool resend_refused = false;
    // The request went out on an HTTP/2 connection (chosen by ALPN), whose failures libcurl
    // reports with codes of their own.
    bool http2 = false;
    std::string message;

    // The failure happened before the connection was established.
    [[nodiscard]] bool while_connecting() const {
        return phase == Phase::Resolve || phase == Phase::Connect || phase == Phase::Tls;
    }

    // What libcurl's code and the system's errno say, named.
    // The host's or the proxy's name did not resolve.
    [[nodiscard]] bool name_not_resolved() const;
    // The TLS handshake, the certificate or the TLS setup failed, or a fatal alert ended the
    // connection later.
    [[nodiscard]] bool tls_failed() const;
    // The system reported a reset, an aborted connection or a broken pipe.
    [[nodiscard]] bool system_reset() const;
    // The system reported a time-out (ETIMEDOUT).
    [[nodiscard]] bool system_timed_out() const;
    // Connected, the server ended the connection before any answer: nothing came back, the stream
    // ended without the system or the TLS layer reporting an error, or the reused connection ended
    // and the request was not sent again. On HTTP/2 also: the connection ended with the request's
    // stream open (after a GOAWAY that named it as processed, or none), a GOAWAY named an earlier
    // stream (the request was not processed) and the connection ended, or the server reset the
    // request's stream (RST_STREAM) before its answer. A failure one of the client's own limits
    // caused is none of these.
    [[nodiscard]] bool closed_before_answer() const;
    // One of the client's clocks ran out (connect, total or silence), or libcurl's.
    [[nodiscard]] bool timed_out() const;
};

[[nodiscard]] std::string_view to_string(TransferError::Phase phase);
[[nodiscard]] std::string_view to_string(TransferError::Limit limit);

}  // namespace tavro::net
