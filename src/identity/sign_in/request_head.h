// What the loopback sign-in listener makes of one request: the bounded head it reads, the request
// line, and which of its three fixed answers the request gets.
//
// The listener is a minimal HTTP/1.x responder for one purpose. It reads no headers and no body:
// only the request line matters. "GET /signed-in HTTP/1.x" gets the signed-in page; a GET of a
// sign-in return ("/auth/identity?flow=..&code=..") that the flow takes gets a redirect to
// "/signed-in", so the code leaves the address bar; everything else gets the refusal page. All
// three answers carry "Cache-Control: no-store" and "Referrer-Policy: no-referrer" and close the
// connection.
//
// The head is read in pieces of at most kHeadReadSize bytes until it holds the blank line that
// ends a head, or more than kHeadStopSize bytes (so at most kHeadMaxSize); an over-long head is
// not refused for its length, its first line is judged like any other.
//
// Pure code, no I/O: the socket side is loopback_server.h. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "identity/sign_in/browser_return.h"

namespace tavro::identity {

inline constexpr std::size_t kHeadReadSize = 1024;
inline constexpr std::size_t kHeadStopSize = 8191;
inline constexpr std::size_t kHeadMaxSize = kHeadStopSize + kHeadReadSize;

// The only target answered with the signed-in page.
inline constexpr std::string_view kSignedInTarget = "/signed-in";

// The three answers, byte for byte.
inline constexpr std::string_view kSignedInResponse =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Length: 116\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<!doctype html><meta charset=utf-8><title>Tavro</title>"
    "<p>Signed in. You can close this tab and return to Tavro.</p>";
inline constexpr std::string_view kRefusalResponse =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Length: 105\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<!doctype html><meta charset=utf-8><title>Tavro</title>"
    "<p>This is not a sign-in Tavro is waiting for.</p>";
inline constexpr std::string_view kRedirectResponse =
    "HTTP/1.1 302 Found\r\n"
    "Location: /signed-in\r\n"
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";

enum class LoopbackAnswer { SignedIn, Refusal, Redirect };

[[nodiscard]] std::string_view response_bytes(LoopbackAnswer answer);

// The head of a request as it arrives, piece by piece.
class RequestHead {
public:
    RequestHead() { bytes_.reserve(kHeadReadSize); }

    // False once the head holds the blank line (CR LF CR LF) anywhere or more than kHeadStopSize
    // bytes: nothing more is to be read.
    [[nodiscard]] bool wants_more() const { return !complete_ && bytes_.size() <= kHeadStopSize; }
    // Appends one read's bytes (at most kHeadReadSize, the caller's read area).
    void append(std::string_view piece);

    [[nodiscard]] std::string_view bytes() const { return bytes_; }
    [[nodiscard]] std::string take() && { return std::move(bytes_); }

private:
    std::string bytes_;
    bool complete_ = false;
};

// The request target of a head, or nullopt. The line is the bytes before the first CR (all of them
// without one); it must be valid UTF-8 and split at single spaces into exactly three parts: "GET",
// a target starting with "/", and a version starting with "HTTP/1.". Two spaces in a row make an
// empty part and fail.
[[nodiscard]] std::optional<std::string> read_request_line(std::string_view head);

// The answer to a head read on the listener at `port`:
//   1. no request line: the refusal;
//   2. the target exactly kSignedInTarget: the signed-in page, whatever any sign-in's state;
//   3. "http://127.0.0.1:{port}{target}" read as a sign-in return and taken by `forward`: the
//      redirect;
//   4. anything else (not a return, or a return not taken): the refusal.
[[nodiscard]] LoopbackAnswer answer_request(std::string_view head, std::uint16_t port,
                                            const LoopbackReturnCallback& forward);

}  // namespace tavro::identity
