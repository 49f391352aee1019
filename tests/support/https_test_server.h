// A real HTTPS server on 127.0.0.1 for tests and benchmarks, with scripted behaviour.
//
// It listens on a port the system chooses (or a given one), speaks TLS with the certificate it is
// given and HTTP/1.1 with keep-alive, or HTTP/2 when asked (chosen by ALPN: a client that does not
// offer "h2" is refused during the handshake), records every request it reads, and answers each
// with what the handler returns: an answer (with a Content-Length, chunked in pieces, or ended by
// closing), or a misbehaviour the client must survive: a reset after the request, an answer that
// never comes, a close without an answer, a TLS record that does not decrypt, a head that never
// ends, and HTTP/2's own ways of ending a request unanswered. Each request is recorded with the
// connection it came on and its place there, so a handler can treat a request on a kept-alive (or,
// on HTTP/2, shared) connection differently from the first one. A connection can also misbehave
// before TLS: reset at once, or accept and never speak. A request may also be answered early,
// before its body has come whole (`set_early_handler`), as servers answer a 401, 403 or 413 to a
// large upload; on HTTP/2 each stream may then send 64 KiB of its body before the server opens its
// window, so that a large body cannot have come whole before the early answer goes out. A server
// may instead answer on the request's head (`Options::early_at`), before it reads any of the body,
// with what follows the answer (a RST_STREAM, a GOAWAY) in the same write, as front servers refuse
// a body they will not read.
//
// Threads: the server runs on threads of its own; `set_handler` and the accessors may be called
// from any thread, and the handler runs on a server thread (it must be thread-safe when several
// threads serve). Destroying the server stops it, ends every connection and joins its threads; a
// stalled connection ends then too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_ca.h"

namespace tavro::testing {

using TestHeaders = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method{};
    std::string target{};
    TestHeaders headers{};  // in the order received, names as sent
    std::string body{};
    std::size_t connection = 0;     // the connection it came on, counted from 0 in accept order
    std::size_t on_connection = 0;  // its place among that connection's requests, from 0
    bool http2 = false;             // it came as an HTTP/2 stream
    // Answered early (`HttpsTestServer::set_early_handler`): how many bytes of the body had come
    // when the answer went out. `body` then holds what had come by then, or, when the server read
    // on after the answer, all it read until the body ended or the client gave up on it.
    std::optional<std::size_t> answered_early_at{};
    // The server has read all it will of the request; false only while an early-answered body is
    // still being read, or on HTTP/2 one it stopped reading, until the client gives up its stream.
    bool settled = true;

    // Every value of the header `name` (compared without ASCII case), in order.
    [[nodiscard]] std::vector<std::string> all(std::string_view name) const;
    // The first value, or nullopt.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct TestReply {
    enum class Action : std::uint8_t {
        Answer,  // write the answer below
        Reset,   // reset the connection (RST) once the request has been read
        // Read the request, then say nothing until the client lets go of it (HTTP/2: resets or
        // closes its stream, or closes the connection; HTTP/1.1: closes the connection), the
        // server ends its connections, or it stops.
        Stall,
        // As Stall, once the answer's head (announcing `announced_length`, the body's own length
        // when none is given; with Framing::Close, none) and `body` have gone out: an answer
        // stopped in its body.
        StallInBody,
        CloseSilently,  // close the connection cleanly without an answer
        CorruptRecord,  // send a TLS record that cannot be decrypted, then close
        EndlessHead,    // begin an answer whose head never ends, until the client goes away
        // Begin an answer's head (its status and a line), then reset the connection (RST) before
        // the head has ended. On HTTP/2 the server first waits for the client's acknowledgement
        // of a PING sent just before the head, so that the client has read the head's beginning.
        ResetInHead,
        // HTTP/2's words for a request that goes unanswered. GOAWAY naming this request's stream
        // as the last one the server may have processed, then a close; GOAWAY naming an earlier
        // stream (this request was not processed, RFC 9113 section 8.7), then a close;
        // RST_STREAM REFUSED_STREAM (not processed), and RST_STREAM INTERNAL_ERROR, for this
        // request alone, the connection kept. HTTP/1.1 has no such words: there the first three
        // are a clean close without an answer (CloseSilently), the last a reset (Reset).
        GoAwayAfter,
        GoAwayBefore,
        RefuseStream,
        ResetStream,
    };
    enum class Framing : std::uint8_t {
        Length,   // Content-Length
        Chunked,  // Transfer-Encoding: chunked, in pieces of `chunk_bytes`
        Close,    // neither: the body ends when the connection closes
    };

    Action action = Action::Answer;
    std::uint16_t status = 200;
    TestHeaders headers{};
    std::string body{};
    Framing framing = Framing::Length;
    std::size_t chunk_bytes = 4096;
    // With Framing::Length: announce this length instead of the body's own (a lying server).
    std::optional<std::uint64_t> announced_length{};
};

using TestHandler = std::function<TestReply(const RecordedRequest&)>;

// An answer written before the request's body has come whole, and what the server does then.
struct EarlyAnswer {
    enum class Then : std::uint8_t {
        // HTTP/2: RST_STREAM NO_ERROR for the request's stream once the answer is out (RFC 9113
        // section 8.1), the connection kept. HTTP/1.1: "Connection: close", then the close (the
        // server reads on until the client goes away, so the answer is not lost to a reset).
        Reset,
        // The body read on to its end, or until the client gives up on it (HTTP/2: the stream's
        // window opened once the answer is out; HTTP/1.1: the connection kept alive).
        KeepReading,
        // Nothing more of the body read (HTTP/2: the stream left half-closed, its window shut,
        // until the client resets it or the connection ends; HTTP/1.1: "Connection: close", the
        // connection left open, unread).
        StopReading,
        // HTTP/2: GOAWAY naming the request's stream once the answer is out, then the close.
        // HTTP/1.1: as Reset.
        Close,
        // HTTP/2: the answer without END_STREAM (a head that announces 0 or no length is not the
        // whole answer yet); the body read on to its end, and only then END_STREAM. HTTP/1.1: as
        // KeepReading.
        EndAfterBody,
        // As KeepReading, a little at a time with a pause between (HTTP/2: the stream's window
        // given back 16 KiB at a time; HTTP/1.1: a read at a time), 10 ms apart.
        ReadSlowly,
        // As KeepReading, but once `pause_after` bytes of the body have come, nothing more is
        // read for `pause` (HTTP/2: the stream's window held shut; HTTP/1.1: no read), then the
        // rest is read.
        PauseReading,
    };
    TestReply reply{};  // Action::Answer's fields; the other actions are not taken early
    Then then = Then::Reset;
    std::size_t pause_after = 256 * 1024;   // PauseReading
    std::chrono::milliseconds pause{6000};  // PauseReading
    // Called on the server's thread once the answer is out and before the body is read on
    // (KeepReading, ReadSlowly, PauseReading): a test holds the reading there until it has seen
    // the answer.
    std::function<void()> before_reading_on{};
};

// Asked of each request with a body once the first piece of the body has come (HTTP/2: its first
// DATA frame; HTTP/1.1: the first read past the head) and before it has come whole, with what has
// come of it; nullopt leaves the request to the handler, once its body has come whole.
using EarlyHandler = std::function<std::optional<EarlyAnswer>(const RecordedRequest&)>;

class HttpsTestServer {
public:
    enum class OnConnect : std::uint8_t {
        Serve,       // TLS, then HTTP
        Reset,       // reset the connection as soon as it is accepted
        NeverSpeak,  // accept and keep the connection open without a TLS handshake
    };

    enum class Protocol : std::uint8_t { Http1, Http2 };

    // When a request with a body is put to the early handler.
    enum class EarlyAt : std::uint8_t {
        FirstBodyPiece,  // once the first piece of its body has come
        // On its head, before any of its body is read (HTTP/2: its HEADERS frame; HTTP/1.1: the
        // head). The answer goes out in one write with what follows it: HTTP/2's RST_STREAM
        // NO_ERROR (Then::Reset) or GOAWAY (Then::Close). On HTTP/2 the server's SETTINGS give
        // streams no window, so that once a client has them no body comes before the server
        // has looked at the head (a new connection's first stream may send 64 KiB before).
        Head,
    };

    struct Options {
        TestCertificate certificate{};
        Protocol protocol = Protocol::Http1;
        // The protocol of every connection after the first, when it differs (servers behind one
        // name that speak differently): a client sent on from a first connection's HTTP/2 to
        // HTTP/1.1.
        std::optional<Protocol> later_connections{};
        EarlyAt early_at = EarlyAt::FirstBodyPiece;
        OnConnect on_connect = OnConnect::Serve;
        std::uint16_t port = 0;  // 0: chosen by the system
        std::size_t threads = 1;
        bool record = true;  // keep every request (benchmarks turn it off)
    };

    explicit HttpsTestServer(Options options);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    [[nodiscard]] std::uint16_t port() const;

    // Until one is set, every request is answered 200 with an empty body.
    void set_handler(TestHandler handler);
    // Until one is set, no request is answered before its body has come whole.
    void set_early_handler(EarlyHandler handler);

    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    // The requests once every one of them is settled (an early-answered body read on has ended or
    // been given up); after 20 s, a safety net, as they are.
    [[nodiscard]] std::vector<RecordedRequest> settled_requests() const;
    [[nodiscard]] std::size_t connections() const;
    // The RST_STREAM frames clients sent (HTTP/2), every stream of every connection counted.
    [[nodiscard]] std::size_t resets_received() const;
    // Waits until clients have let go of `count` stalled requests (Stall, StallInBody), counted
    // since the server started: HTTP/2, the request's stream reset or closed, or the connection
    // closed by the client; HTTP/1.1, the connection closed by the client. A connection the server
    // ends lets go of nothing. False when they had not after 20 s, a safety net.
    [[nodiscard]] bool wait_let_go(std::size_t count) const;

    enum class Ending : std::uint8_t {
        GoAway,  // HTTP/2: GOAWAY naming the last stream it took, then the close
        Close,   // the close alone (TLS's close_notify, then the socket's), on either protocol
    };
    // Ends every open connection as a server ends one it keeps no longer: HTTP/2 GOAWAY naming
    // the last stream it took, then TLS's close_notify and the close (or the close alone, as
    // asked); HTTP/1.1 the close. Returns once each has ended (after 20 s, a safety net, as they
    // are).
    void end_connections(Ending ending = Ending::GoAway);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// How a test's trace names the protocol.
inline void PrintTo(HttpsTestServer::Protocol protocol, std::ostream* out) {
    *out << (protocol == HttpsTestServer::Protocol::Http2 ? "HTTP/2" : "HTTP/1.1");
}

}  // namespace tavro::testing
