// Where the HTTP client's transfers run: one libcurl multi handle driven by one thread of its own
// ("curl"), per asynchronous runtime.
//
// The engine is a service of the runtime's io_context, created on the first transfer a task of
// that runtime awaits, so it lives and dies with the runtime: when the runtime shuts down, the
// engine's thread stops, every transfer is abandoned and the completions it still held are dropped
// (their tasks are destroyed unrun with the runtime, as every suspended task is).
//
// Threads: libcurl is touched only on the engine's thread (apart from setting up an easy handle
// before it is handed over). Tasks hand transfers in and take them out through a command queue
// that wakes the thread; the thread hands heads and body pieces back through the transfer's
// completions, which resume the awaiting task on its own executor (runtime/awaitable.h).
//
// This header is the client's inside; callers use http_client.h.
#pragma once

#include <curl/curl.h>

#include <boost/asio/execution_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "base/url.h"
#include "net/cookie_jar.h"
#include "net/http_client.h"
#include "net/stream_watch.h"
#include "net/transfer_error.h"

namespace tavro::net::detail {

using SteadyTime = std::chrono::steady_clock::time_point;
using HeadOutcome = std::optional<TransferError>;  // nullopt: the head arrived
using ChunkOutcome = Result<std::optional<Bytes>, TransferError>;

// The most body bytes a transfer holds for a task that has not taken them: past it, libcurl is
// paused until the task takes what is there, so a reader slower than the network (a download
// written to a slow disk) holds this much at most, not the whole body.
inline constexpr std::size_t kMaxPendingBodyBytes = 4 * 1024 * 1024;

// The largest answer head a transfer holds, every header line counted (interim answers' too), as
// browsers allow; beyond it the transfer fails with `Limit::HeadLimit`. Below libcurl's own cap
// (300 KiB), so that a head that never ends is always the client's own refusal, never a failure
// that reads like a lost connection.
inline constexpr std::size_t kMaxHeadBytes = 256 * 1024;

// One request on its way. Created and configured by the sending task, then owned jointly by the
// task (through HttpResponse) and the engine while it runs; the TLS connections it used know it
// only weakly.
struct Transfer : std::enable_shared_from_this<Transfer> {
    explicit Transfer(Url request_url) : url(std::move(request_url)) {}
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // --- Set before the transfer starts, then read only ---
    CURL* easy = nullptr;
    curl_slist* header_lines = nullptr;
    Url url;
    std::shared_ptr<CookieJar> jar;
    std::shared_ptr<const TransferTweak> tweak;  // kept alive: it may own what libcurl points to
    std::shared_ptr<const Bytes> body;
    std::uint64_t body_bytes = 0;  // of `body`, what libcurl sends (a GET sends none)
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> total_timeout;
    std::optional<std::chrono::milliseconds> read_timeout;
    std::uint64_t body_limit = 0;
    bool resend_allowed = true;  // libcurl may send the request again after a lost connection
    char error_text[CURL_ERROR_SIZE] = {};

    // --- The engine's thread only, once started ---
    bool connected = false;
    bool http2 = false;                 // the connection it last set out on speaks HTTP/2
    int sendings = 0;                   // how often libcurl set out to send the request
    bool first_connection_new = false;  // the request first went out on a connection of its own
    // The kept connection libcurl chose had been ended by the server (`on_connected`): the request
    // was not sent, and is started once more, on a connection of its own (`started_again`).
    bool found_ended_connection = false;
    bool started_again = false;
    bool resend_refused = false;
    bool stream_refused = false;       // what libcurl would have sent again after: a refused stream
    std::string lost_connection_text;  // libcurl's text of the failure it would have resent after
    // Connected again after part of an answer's head had come, the connection having failed under
    // it (the system's error, or a TLS alert): what libcurl said then.
    std::optional<std::string> lost_in_head;
    bool tls_alert = false;
    bool head_seen = false;
    // On HTTP/2: the answer's status has come, its head is still being read (libcurl shows the
    // status the moment it reads it, the header lines only with the whole head).
    bool answer_started = false;
    std::size_t head_bytes = 0;
    std::uint16_t block_status = 0;  // the status line of the header block being read
    HeaderList block_headers;
    // The body bytes the answer has once its head has come: its announced length (0 for a 204 or
    // 304); nullopt when it announced none, or is chunked.
    std::optional<std::uint64_t> answer_length;
    // On HTTP/2, what the server said of the request's stream on the connection it last set out
    // on (stream_watch.h): its answer's end (END_STREAM), the DATA bytes it sent, a RST_STREAM,
    // and the stream's close at both ends. Nothing is heard of a stream where libcurl's HTTP/2
    // layer is not watched (`stream_session` stays null).
    bool stream_ended = false;
    std::uint64_t stream_data_bytes = 0;
    bool stream_reset = false;
    bool stream_closed = false;
    // libcurl keeps the connection for later requests when the transfer ends (its
    // CURLOPT_FORBID_REUSE unset): on HTTP/2 only once the stream is known to be over.
    bool connection_kept = true;
    void* stream_session = nullptr;  // libcurl's nghttp2 session and the stream's id in it
    std::int32_t stream_id = 0;
    // The whole answer has come, as its protocol ends one (HTTP/2: END_STREAM, or where its
    // stream is not heard, its announced length; HTTP/1.1: its announced length), and the task
    // has had its end. The transfer goes on only while some of the request's body has still to go
    // out to a server that reads it, and ends as answered whatever libcurl makes of its end.
    bool answered = false;
    bool answered_mid_body = false;  // some of the request's body had not gone out then
    SteadyTime last_upload{};        // the answer came, or the body last made progress after it
    SteadyTime last_activity{};
    curl_off_t uploaded = 0;
    std::uint64_t received = 0;
    TransferError::Limit limit_hit = TransferError::Limit::None;
    bool receiving_paused = false;  // libcurl was told to pause: idle time is not the server's

    // --- Shared between the engine's thread and the task, under `mutex` ---
    std::mutex mutex;
    std::uint16_t status = 0;  // published with the head
    HeaderList headers;
    Bytes pending;        // body bytes the task has not taken yet
    bool paused = false;  // full: the task asks the engine to resume once it has taken `pending`
    bool ended = false;
    std::optional<TransferError> failure;
    std::move_only_function<void(HeadOutcome)> on_head;
    std::move_only_function<void(ChunkOutcome)> on_chunk;
};

class TransferEngine : public boost::asio::execution_context::service, StreamListener {
public:
    static boost::asio::execution_context::id id;

    explicit TransferEngine(boost::asio::execution_context& context);
    ~TransferEngine() override;

    // The engine of the context that runs `executor`'s tasks, created on first use.
    [[nodiscard]] static TransferEngine& of(boost::asio::execution_context& context);

    // Any thread. Why this engine makes no transfer at all (libcurl could not be loaded or set
    // up), as the failure each transfer asked of it gets; nothing when it can make them.
    [[nodiscard]] std::optional<TransferError> unavailable() const;
    // Any thread. Starts a configured transfer; after shutdown its head completion gets the
    // failure "the HTTP engine has stopped".
    void start(std::shared_ptr<Transfer> transfer);
    // Any thread. Stops a transfer that has not ended; its completions are not called.
    void stop(const std::shared_ptr<Transfer>& transfer);
    // Any thread. Lets a transfer paused for a full `pending` receive again.
    void resume(const std::shared_ptr<Transfer>& transfer);

private:
    struct Command {
        enum class Kind { Start, Stop, Resume } kind;
        std::shared_ptr<Transfer> transfer;
    };

    void shutdown() override;
    // The failure of a transfer this engine does not start.
    [[nodiscard]] TransferError not_started() const;
    void run();
    void take_commands();
    void finish(CURL* easy, CURLcode code);
    void retire(const std::shared_ptr<Transfer>& transfer);
    // libcurl's HTTP/2 layer read a frame of a running transfer's stream, or closed the stream.
    void heard(const void* easy, const StreamNews& news) override;

    CURLM* multi_ = nullptr;
    CURLSH* share_ = nullptr;
    // Why libcurl could not be set up; written by the constructor only.
    std::string unavailable_;
    std::mutex mutex_;
    std::vector<Command> commands_;
    bool stopping_ = false;
    std::thread thread_;
    // The engine's thread only.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
};

// libcurl's callbacks, given the transfer as their user pointer.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* transfer);
std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* transfer);
int on_progress(void* transfer, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                curl_off_t ulnow);
int on_connected(void* transfer, char* remote_ip, char* local_ip, int remote_port, int local_port);
CURLcode on_tls_context(CURL* easy, void* ssl_context, void* unused);

// The length an answer's Content-Length announces; nullopt when there is none or it is not a
// number.
[[nodiscard]] std::optional<std::uint64_t> announced_length(const HeaderList& headers);

// The failure of a finished transfer, from libcurl's code and what the callbacks saw.
[[nodiscard]] TransferError describe_failure(const Transfer& transfer, CURLcode code,
                                             long os_error);

}  // namespace tavro::net::detail
