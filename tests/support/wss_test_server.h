// A real WebSocket server over TLS on 127.0.0.1 for tests and benchmarks, scripted from the test's
// thread. It is Beast's own server side, so a client is checked against an implementation other
// than its own.
//
// Each accepted connection is a `Session`: the upgrade request it read (recorded like the HTTPS
// server's requests), every message it received (text, binary, and the client's pongs and close),
// and what the test makes it do: send text, binary, pings and a close; stop and resume reading (so
// that a client's writes back up); drop the connection; or vanish in the middle of a frame (half a
// frame on the wire, then a reset). Before the upgrade a connection can also be refused with 401,
// left waiting for an answer that never comes, or held until the test lets it be accepted.
//
// Threads: the server runs one thread of its own; every method may be called from any thread. The
// `wait_*` methods block the caller until what they wait for happened or a generous deadline
// passed (they never judge timing). Destroying the server ends every connection and joins its
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/https_test_server.h"
#include "support/test_ca.h"

namespace tavro::testing {

struct WsReceived {
    enum class Kind : std::uint8_t { Text, Binary, Pong, Close };
    Kind kind = Kind::Text;
    std::string payload{};  // for Close, the reason text

    friend bool operator==(const WsReceived&, const WsReceived&) = default;
};

class WssTestServer {
public:
    enum class Upgrade : std::uint8_t {
        Accept,     // answer 101 and speak WebSocket
        Refuse401,  // answer "401 Unauthorized" and close
        Stall,      // read the request and never answer
        Hold,       // read the request, then wait for the session's `release_upgrade`
    };

    struct Options {
        TestCertificate certificate{};
        Upgrade upgrade = Upgrade::Accept;
        std::uint16_t port = 0;  // 0: chosen by the system
        bool record = true;      // keep every message received (benchmarks turn it off)
        // Drop each connection as soon as its first message has arrived (a server that closes
        // right after the client's first frame).
        bool drop_after_first_message = false;
        // A fixed, small TCP receive buffer for every connection (0 keeps the system's growing
        // one), so that a client's writes back up soon after the server stops reading.
        int receive_buffer = 0;
    };

    class Session {
    public:
        virtual ~Session() = default;
        [[nodiscard]] virtual RecordedRequest request() const = 0;
        // The host name the client sent in TLS's server-name extension; empty when none.
        [[nodiscard]] virtual std::string server_name() const = 0;

        virtual void send_text(std::string text) = 0;
        virtual void send_binary(std::string bytes) = 0;
        virtual void send_ping(std::string payload) = 0;
        // `count` final frames of `payload` (binary or text), written straight to the socket in
        // large pieces: as fast as TLS can carry them, for benchmarks.
        virtual void send_repeated(bool binary, std::string payload, std::size_t count) = 0;
        // A close frame (code 1000); the server then waits for the client's close.
        virtual void send_close() = 0;
        // Ends the TCP connection at once, with no close frame.
        virtual void drop() = 0;
        // Writes the first part of a frame (its header announces more than follows) and resets the
        // connection.
        virtual void vanish_mid_frame() = 0;
        virtual void pause_reading() = 0;
        virtual void resume_reading() = 0;
        // A connection held before its upgrade (Upgrade::Hold) is answered 101 now and speaks
        // WebSocket from then on; any other connection is unchanged.
        virtual void release_upgrade() = 0;

        // What was received so far, in order.
        [[nodiscard]] virtual std::vector<WsReceived> received() const = 0;
        // Blocks until at least `count` messages were received; answers what was received.
        virtual std::vector<WsReceived> wait_received(
            std::size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) = 0;
        // Blocks until the connection has ended (the client closed or reset it, or it was
        // dropped); true when it did.
        virtual bool wait_ended(std::chrono::seconds limit = std::chrono::seconds(20)) = 0;
        [[nodiscard]] virtual bool ended() const = 0;
    };

    explicit WssTestServer(Options options);
    ~WssTestServer();
    WssTestServer(const WssTestServer&) = delete;
    WssTestServer& operator=(const WssTestServer&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // For connections accepted from now on.
    void set_upgrade(Upgrade upgrade);

    // The `index`-th connection (from 0) once its upgrade request has been read; nullptr when it
    // did not come in time.
    std::shared_ptr<Session> wait_session(std::size_t index,
                                          std::chrono::seconds limit = std::chrono::seconds(20));
    // Connections whose upgrade request has been read.
    [[nodiscard]] std::size_t sessions() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tavro::testing
