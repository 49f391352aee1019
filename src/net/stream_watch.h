// What the server says of each HTTP/2 stream libcurl runs, as libcurl's nghttp2 session reads it.
//
// libcurl tells its caller neither that an answer's stream has ended (END_STREAM) while the
// request's body is still going out, nor that the server reset the stream after a whole answer
// (RST_STREAM NO_ERROR, which RFC 9113 section 8.1 says must not cost the client that answer):
// libcurl 7.88 waits for the stream's close, which needs the whole body sent, and fails a
// transfer whose stream closes under its upload. Both are known only to the nghttp2 session
// inside libcurl. So the program stands in for the two nghttp2 functions with which libcurl
// registers its frame and stream-close callbacks (nghttp2_stand_ins.cpp, compiled into every
// program that links the client, so that its link cannot take them local): called by the libcurl
// this program loaded (curl_library.h), each wraps libcurl's callback in one that first tells this
// thread's listener what came, then calls libcurl's own; called by any other code (a test's own
// nghttp2 server, a library that speaks HTTP/2 itself), each passes the callback on untouched.
// Both forward to the real nghttp2, the one libcurl loaded.
//
// One frame libcurl does not get: a RST_STREAM NO_ERROR on a stream whose answer has ended
// (END_STREAM came). libcurl 7.88 takes every RST_STREAM for a reset that costs the answer, even
// one that came with the answer in the same read, before it handed the answer over; without the
// frame it closes the stream as ended cleanly (its close callback still tells it, with NO_ERROR),
// and hands the answer over whole.
//
// A libcurl built with nghttp2 inside it or with another HTTP/2 layer, or a program whose link lost
// the stand-ins, registers nothing through them: nothing is heard of its streams, which the
// client knows of each transfer (a stream of an HTTP/2 connection of which no frame was heard),
// and it then keeps to libcurl's own end of the transfer. A test build can switch the watch off
// to run as such a program does (the environment's TAVRO_STREAM_WATCH=off, read once; other
// builds ignore it).
//
// Threads: libcurl reads its connections on the transfer engine's thread, so each engine listens
// on its own thread; the listener is called there, from inside libcurl.
#pragma once

#include <cstdint>
#include <optional>

namespace tavro::net::detail {

// One frame of a stream, or its close, as the client's HTTP/2 layer received it.
struct StreamNews {
    void* session = nullptr;                    // libcurl's nghttp2 session of the connection
    std::int32_t stream = 0;                    // the stream's id there
    bool head = false;                          // a HEADERS frame of the answer
    std::uint64_t data_bytes = 0;               // a DATA frame's payload, padding left out
    bool ended = false;                         // the frame carried END_STREAM
    std::optional<std::uint32_t> reset_code{};  // a RST_STREAM frame's error code
    bool closed = false;                        // the stream is closed at both ends, or reset
    std::uint32_t close_code = 0;               // of the close: the reset's code, or NO_ERROR (0)
};

// Told, on the thread that set it, of every stream of libcurl's sessions there. `easy` is the
// transfer's libcurl handle (libcurl's data for the stream); compare it, never follow it.
class StreamListener {
public:
    virtual ~StreamListener() = default;
    virtual void heard(const void* easy, const StreamNews& news) = 0;
};

// Sets this thread's listener (nullptr: none), and lets the stand-ins wrap the callbacks of the
// loaded libcurl from then on.
void listen_to_streams(StreamListener* listener);

// Queues RST_STREAM CANCEL for a stream of libcurl's; libcurl writes it with the next frames it
// sends on the connection. Only on the engine's thread while the transfer that owns the stream
// runs (the session is alive then). False when nghttp2 refused.
bool reset_stream(void* session, std::int32_t stream);

// --- Between the stand-ins (nghttp2_stand_ins.cpp) and the watch ---

// The function a stand-in stands in for.
enum class StandIn : std::uint8_t { FrameRecvCallback, StreamCloseCallback };

// Asked by a stand-in of each call, with the name of the function it stands in for: for a call of
// the loaded libcurl's, replaces `*callback` with the watch's wrapper (keeping libcurl's own) and
// answers the real function to forward to; nullptr for any other caller, whose call the stand-in
// forwards as it is.
using StandInHook = void* (*)(StandIn which, const char* name, const void* caller, void** callback);

// Defined with the stand-ins: sets the hook they ask (`listen_to_streams` sets it).
void set_stand_in_hook(StandInHook hook);

}  // namespace tavro::net::detail
