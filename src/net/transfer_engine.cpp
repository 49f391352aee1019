#include "net/transfer_engine.h"

#include <openssl/ssl.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "net/curl_library.h"

namespace tavro::net {

std::string_view to_string(TransferError::Phase phase) {
    switch (phase) {
        case TransferError::Phase::Resolve:
            return "resolve";
        case TransferError::Phase::Connect:
            return "connect";
        case TransferError::Phase::Tls:
            return "tls";
        case TransferError::Phase::Send:
            return "send";
        case TransferError::Phase::Receive:
            return "receive";
    }
    return "send";
}

std::string_view to_string(TransferError::Limit limit) {
    switch (limit) {
        case TransferError::Limit::None:
            return "none";
        case TransferError::Limit::ConnectTimeout:
            return "connect timeout";
        case TransferError::Limit::TotalTimeout:
            return "total timeout";
        case TransferError::Limit::ReadTimeout:
            return "read timeout";
        case TransferError::Limit::BodyLimit:
            return "body limit";
        case TransferError::Limit::HeadLimit:
            return "head limit";
        case TransferError::Limit::Invalid:
            return "invalid request";
    }
    return "none";
}

namespace detail {
namespace {
bool is_tls_code(CURLcode code);
}  // namespace
}  // namespace detail

bool TransferError::name_not_resolved() const {
    return curl_code == CURLE_COULDNT_RESOLVE_HOST || curl_code == CURLE_COULDNT_RESOLVE_PROXY;
}

bool TransferError::tls_failed() const {
    return tls_alert || detail::is_tls_code(static_cast<CURLcode>(curl_code));
}

bool TransferError::system_reset() const {
    return os_error == ECONNRESET || os_error == ECONNABORTED || os_error == EPIPE;
}

bool TransferError::system_timed_out() const {
    return os_error == ETIMEDOUT;
}

bool TransferError::closed_before_answer() const {
    if (phase != Phase::Send || tls_alert || limit != Limit::None) return false;
    if (resend_refused || curl_code == CURLE_GOT_NOTHING ||
        (curl_code == CURLE_RECV_ERROR && os_error == 0)) {
        return true;
    }
    // HTTP/2: the stream open when the connection ended (PARTIAL_FILE), the session over after a
    // GOAWAY (HTTP2), the stream reset by the server (HTTP2_STREAM).
    return http2 && os_error == 0 &&
           (curl_code == CURLE_PARTIAL_FILE || curl_code == CURLE_HTTP2 ||
            curl_code == CURLE_HTTP2_STREAM);
}

bool TransferError::timed_out() const {
    return limit == Limit::ConnectTimeout || limit == Limit::TotalTimeout ||
           limit == Limit::ReadTimeout || curl_code == CURLE_OPERATION_TIMEDOUT;
}

namespace detail {

namespace {

// How long the engine's thread sleeps in libcurl's poll when nothing wakes it: the progress
// callback, which enforces the read time-out, runs at least this often.
constexpr int kPollMilliseconds = 250;

Transfer& transfer_of(void* pointer) {
    return *static_cast<Transfer*>(pointer);
}

bool is_resolve_code(CURLcode code) {
    return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY;
}

bool is_tls_code(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return true;
        default:
            return false;
    }
}

std::string_view trim_header_space(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// "HTTP/1.1 200 OK" or "HTTP/2 200": the status code, or 0 when the line is not a status line.
std::uint16_t status_of(std::string_view line) {
    if (!line.starts_with("HTTP/")) return 0;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return 0;
    unsigned value = 0;
    const char* begin = line.data() + space + 1;
    const auto [end, error] = std::from_chars(begin, begin + 3, value);
    if (error != std::errc() || end != begin + 3) return 0;
    return static_cast<std::uint16_t>(value);
}

// The head has arrived: its cookies go to the jar, and the task waiting for it resumes. An
// announced length beyond the limit is refused here, before any body byte is taken.
bool publish_head(Transfer& transfer) {
    transfer.head_seen = true;
    bool chunked = false;
    for (const auto& [name, value] : transfer.block_headers) {
        if (transfer.jar && text::equals_ignoring_ascii_case(name, "set-cookie")) {
            transfer.jar->store(transfer.url, value);
        }
        if (text::equals_ignoring_ascii_case(name, "transfer-encoding")) chunked = true;
    }
    const auto length = announced_length(transfer.block_headers);
    if (transfer.block_status == 204 || transfer.block_status == 304) {
        transfer.answer_length = 0;
    } else if (!chunked) {
        transfer.answer_length = length;
    }
    const bool too_large = length && *length > transfer.body_limit;
    if (too_large) transfer.limit_hit = TransferError::Limit::BodyLimit;
    std::move_only_function<void(HeadOutcome)> waiting;
    {
        std::lock_guard lock(transfer.mutex);
        transfer.status = transfer.block_status;
        transfer.headers = std::move(transfer.block_headers);
        waiting = std::exchange(transfer.on_head, nullptr);
    }
    if (waiting) waiting(std::nullopt);
    return !too_large;
}

// The transfers that have used one TLS connection, kept with the connection's SSL object, so that
// a fatal alert reaches those of them still alive: a connection carries one request after another
// when it is kept alive, and several at once on HTTP/2.
using TlsUsers = std::vector<std::weak_ptr<Transfer>>;

int tls_users_index() {
    static const int index = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* users, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<TlsUsers*>(users);
        });
    return index;
}

// OpenSSL's report of every alert the connection sends or receives; a fatal one means the TLS
// layer failed, whatever libcurl makes of it.
void on_tls_info(const SSL* ssl, int where, int value) {
    if ((where & SSL_CB_ALERT) == 0 || (value >> 8) != SSL3_AL_FATAL) return;
    const auto* users = static_cast<const TlsUsers*>(SSL_get_ex_data(ssl, tls_users_index()));
    if (users == nullptr) return;
    for (const auto& user : *users) {
        if (auto transfer = user.lock()) transfer->tls_alert = true;
    }
}

// The OpenSSL connection libcurl is about to send the transfer on; none on a plain connection.
SSL* openssl_of(CURL* easy) {
    const curl_tlssessioninfo* session = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || session == nullptr ||
        session->backend != CURLSSLBACKEND_OPENSSL) {
        return nullptr;
    }
    return static_cast<SSL*>(session->internals);
}

// Lists the transfer with the TLS connection it is about to be sent on, and notes whether the
// connection speaks HTTP/2; a plain connection has none.
void watch_tls_connection(Transfer& transfer) {
    SSL* ssl = openssl_of(transfer.easy);
    if (ssl == nullptr) {
        transfer.http2 = false;
        return;
    }
    const unsigned char* protocol = nullptr;
    unsigned int protocol_length = 0;
    SSL_get0_alpn_selected(ssl, &protocol, &protocol_length);
    transfer.http2 =
        std::string_view(reinterpret_cast<const char*>(protocol), protocol_length) == "h2";
    auto* users = static_cast<TlsUsers*>(SSL_get_ex_data(ssl, tls_users_index()));
    if (users == nullptr) {
        users = new TlsUsers();
        if (SSL_set_ex_data(ssl, tls_users_index(), users) != 1) {
            delete users;
            return;
        }
    }
    std::erase_if(*users, [](const std::weak_ptr<Transfer>& user) { return user.expired(); });
    users->push_back(transfer.weak_from_this());
}

// Some of the request's body has not gone out: libcurl counts what it has handed to the
// connection (on HTTP/2, to the stream's DATA frames).
bool body_still_going(const Transfer& transfer) {
    if (transfer.body_bytes == 0) return false;
    curl_off_t sent = 0;
    if (curl_easy_getinfo(transfer.easy, CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK) return false;
    return sent >= 0 && static_cast<std::uint64_t>(sent) < transfer.body_bytes;
}

// The request's HTTP/2 stream is heard (stream_watch.h): its frames tell the answer's end.
bool stream_heard(const Transfer& transfer) {
    return transfer.http2 && transfer.stream_session != nullptr;
}

// The answer has come whole as its protocol ends an answer, every byte of it handed to the task:
// on HTTP/2 its stream's END_STREAM (a head without it is not a whole answer, however short its
// announced length), on HTTP/1.1 its announced length (0 for a 204 or 304). A chunked HTTP/1.1
// answer, or one that ends with the connection, is whole when libcurl ends the transfer. An
// HTTP/2 stream that is not heard is held to its announced length, as libcurl itself holds it:
// libcurl reads no more for a transfer once that length is in, so nothing more would come.
bool answer_whole(const Transfer& transfer) {
    if (!transfer.head_seen || transfer.receiving_paused) return false;
    if (stream_heard(transfer)) {
        return transfer.stream_ended && transfer.received >= transfer.stream_data_bytes;
    }
    return transfer.answer_length && transfer.received >= *transfer.answer_length;
}

// Whether an HTTP/2 transfer's connection is kept for later requests when the transfer ends. A
// transfer that ends before its stream has closed (the task let it go, a time-out or a limit ended
// it, libcurl's or the client's) leaves its connection in a state libcurl misjudges: libcurl
// (7.88) queues a reset for the stream but keeps it in its own buffer until it next writes on the
// connection, so the server holds the stream and goes on sending its answer into the idle
// connection, and libcurl's look at that connection before it reuses it reads one buffer of what
// came, finds a reset waiting to go out, and takes the connection for alive, whatever the server
// did after that (a GOAWAY, the close): the next request went out on a closed connection. So an
// HTTP/2 connection is not kept after a transfer unless its stream is known to be over cleanly:
// its close heard (both ends ended, or either side's reset gone out), or, where the stream is not
// heard, the whole answer in at its announced length with the whole body gone out (libcurl then
// ends the transfer itself). Any other end closes the connection with the transfer, unless other
// transfers still use it: libcurl writes what its session holds after each read it makes for any
// of them, its reset with it, and those reads take what the server still sends for the stream.
// Every way a transfer can end is held by this one setting, made before libcurl can end the
// transfer, so libcurl's own ends (its total time-out, the low-speed limit) are held too.
void keep_connection(Transfer& transfer, bool keep) {
    if (!transfer.http2 || transfer.connection_kept == keep) return;
    transfer.connection_kept = keep;
    curl_easy_setopt(transfer.easy, CURLOPT_FORBID_REUSE, keep ? 0L : 1L);
}

// Where the request's HTTP/2 stream is not heard: once the answer is whole at its announced length
// and the whole body has gone out, libcurl ends the transfer cleanly, and its connection is kept.
void note_unheard_end(Transfer& transfer) {
    // Nothing unkeeps a connection during a sending, so libcurl is asked no more once it is kept.
    if (transfer.connection_kept) return;
    if (!transfer.http2 || stream_heard(transfer) || !transfer.head_seen ||
        !transfer.answer_length || transfer.received < *transfer.answer_length ||
        body_still_going(transfer)) {
        return;
    }
    keep_connection(transfer, true);
}

// Once the answer is whole while some of the request's body has still to go out, the task has
// its end at once: a server may answer before it has read the body (RFC 9113 section 8.1, RFC 9110
// section 15). The transfer itself goes on: the body keeps going out for as long as the server
// reads it, and the engine ends the transfer as answered once the server has shown it wants no
// more (`keeps_sending`). An answer after the whole body is the task's when libcurl ends the
// transfer (`at_end`), as libcurl has then given its connection back for the next request.
void note_answer(Transfer& transfer, bool at_end = false) {
    if (transfer.answered || !answer_whole(transfer)) return;
    const bool mid_body = body_still_going(transfer);
    if (!mid_body && !at_end) return;
    transfer.answered = true;
    transfer.answered_mid_body = mid_body;
    transfer.last_upload = std::chrono::steady_clock::now();
    std::move_only_function<void(ChunkOutcome)> waiting;
    {
        std::lock_guard lock(transfer.mutex);
        transfer.ended = true;
        waiting = std::exchange(transfer.on_chunk, nullptr);
    }
    if (waiting) waiting(ChunkOutcome(std::optional<Bytes>()));
}

// What a piece of the answer, or a tick of the transfer, may have ended: the unheard stream's
// keeping of its connection is settled before the answer is taken as whole.
void note_progress(Transfer& transfer) {
    note_unheard_end(transfer);
    note_answer(transfer);
}

// An answered transfer's body goes on until the server asks for it to stop or plainly reads no
// more. libcurl itself ends the transfer when the server asks: its stream reset or closed
// (HTTP/2: an answer whose head came while the body was going out has libcurl read on to the
// stream's close), its connection closed, or an HTTP/1.1 error answer. The client ends it when
// the body has made no progress for as long as the client waits for any silent server (its read
// time-out; none, no such end). An answer that came after the whole body is left to libcurl's
// own end.
//
// On an HTTP/2 stream that is not heard, the body ends with the answer: libcurl reads nothing
// more for the transfer once the answer's length is in, so the server's WINDOW_UPDATEs,
// RST_STREAM, GOAWAY and close go unread; the body could go no further than the window already
// open, and the transfer would hold as busy a connection the server may have ended, for later
// requests to be sent on.
bool keeps_sending(const Transfer& transfer, SteadyTime now) {
    if (!transfer.answered_mid_body) return true;
    if (transfer.http2 && !stream_heard(transfer)) return false;
    if (!transfer.read_timeout) return true;
    const bool stalled = now - transfer.last_upload > *transfer.read_timeout;
    if (stream_heard(transfer)) {
        // libcurl counts the body as sent once nghttp2 holds it, which may be before the
        // window lets the last of it go: the stream's close says when it has gone.
        return transfer.stream_closed || !stalled;
    }
    return !body_still_going(transfer) || !stalled;  // libcurl ends it as the body's end goes out
}

// An answered transfer whose body is given up before its HTTP/2 stream has closed: the stream is
// reset (CANCEL). libcurl (7.88) queues a reset of its own for such a stream but keeps it in its
// own buffer until the next frames it writes on the connection, which may be never: the server
// would hold the stream, its body and the connection as busy, and libcurl's own look at the idle
// connection before it reuses it would find it alive, whatever the server has done with it since.
// A change of the transfer's pause state is one of libcurl's own writes on the connection, so the
// reset is queued between two of them, and the stream's close, heard, keeps the connection for
// later requests (`keep_connection`). Where the stream is not heard there is no session to reset
// it on: the connection is closed with the transfer instead (unless other transfers still use
// it), as every HTTP/2 transfer whose stream is not known to be over closes it. (On HTTP/1.1
// libcurl closes the connection, its request unfinished.)
void give_up_body(Transfer& transfer) {
    if (!stream_heard(transfer) || transfer.stream_closed || transfer.stream_reset) return;
    // The transfer's receiving is not held here (a held one never comes this far), so the second
    // change hands nothing over that a callback could refuse.
    curl_easy_pause(transfer.easy, CURLPAUSE_RECV);
    transfer.stream_reset = reset_stream(transfer.stream_session, transfer.stream_id);
    curl_easy_pause(transfer.easy, CURLPAUSE_CONT);
}

// The TLS connection the transfer is about to be sent on has had the server's close_notify: the
// server has ended it, whatever libcurl judged of it.
bool ended_by_server(const Transfer& transfer) {
    const SSL* ssl = openssl_of(transfer.easy);
    return ssl != nullptr && (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
}

// An answer's head had begun to arrive for the transfer: its status came, as libcurl's HTTP/2 layer
// records it the moment it reads it (the header lines reach the client only once the whole head
// has come).
bool answer_began(CURL* easy) {
    curl_header* status = nullptr;
    return curl_easy_header(easy, ":status", 0, CURLH_PSEUDO, -1, &status) == CURLHE_OK;
}

}  // namespace

std::optional<std::uint64_t> announced_length(const HeaderList& headers) {
    for (const auto& [name, value] : headers) {
        if (!text::equals_ignoring_ascii_case(name, "content-length")) continue;
        std::uint64_t length = 0;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), length);
        if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
        return length;
    }
    return std::nullopt;
}

Transfer::~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_lines != nullptr) curl_slist_free_all(header_lines);
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* pointer) {
    Transfer& transfer = transfer_of(pointer);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    transfer.last_activity = std::chrono::steady_clock::now();
    transfer.head_bytes += length;
    if (transfer.head_bytes > kMaxHeadBytes && !transfer.head_seen) {
        // A short count ends the transfer.
        transfer.limit_hit = TransferError::Limit::HeadLimit;
        return 0;
    }
    if (const std::uint16_t status = status_of(line); status != 0) {
        // A new header block: an interim answer's (1xx) or the final one.
        transfer.block_status = status;
        transfer.block_headers.clear();
        return length;
    }
    const std::string_view content = trim_header_space(line);
    if (content.empty()) {
        // The block has ended; an interim answer's block is not the head. A short count ends the
        // transfer: past the body limit, or answered whole with an empty body.
        if (transfer.block_status >= 200 && !transfer.head_seen) {
            if (!publish_head(transfer)) return 0;
            note_progress(transfer);
        }
        return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !transfer.block_headers.empty()) {
        // A folded line continues the previous header's value.
        transfer.block_headers.back().second.push_back(' ');
        transfer.block_headers.back().second.append(content);
        return length;
    }
    const std::size_t colon = content.find(':');
    if (colon == std::string_view::npos) return length;
    transfer.block_headers.emplace_back(std::string(trim_header_space(content.substr(0, colon))),
                                        std::string(trim_header_space(content.substr(colon + 1))));
    return length;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* pointer) {
    Transfer& transfer = transfer_of(pointer);
    const std::size_t length = size * count;
    transfer.last_activity = std::chrono::steady_clock::now();
    {
        // The bytes stay with libcurl, which hands them over again once resumed.
        std::lock_guard lock(transfer.mutex);
        if (!transfer.on_chunk && transfer.pending.size() >= kMaxPendingBodyBytes) {
            transfer.paused = true;
            transfer.receiving_paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
    }
    if (length > transfer.body_limit - std::min(transfer.received, transfer.body_limit)) {
        // Refused before it is copied: a short count ends the transfer.
        transfer.limit_hit = TransferError::Limit::BodyLimit;
        return 0;
    }
    transfer.received += length;
    std::move_only_function<void(ChunkOutcome)> waiting;
    Bytes piece;
    {
        std::lock_guard lock(transfer.mutex);
        transfer.pending.insert(transfer.pending.end(), reinterpret_cast<std::uint8_t*>(data),
                                reinterpret_cast<std::uint8_t*>(data) + length);
        if (transfer.on_chunk) {
            waiting = std::exchange(transfer.on_chunk, nullptr);
            piece = std::exchange(transfer.pending, Bytes());
        }
    }
    if (waiting) waiting(ChunkOutcome(std::optional<Bytes>(std::move(piece))));
    note_progress(transfer);
    return length;
}

int on_progress(void* pointer, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    Transfer& transfer = transfer_of(pointer);
    const auto now = std::chrono::steady_clock::now();
    // Noted while it can be seen: libcurl forgets an answer's status when it sends the request
    // again. It comes here after every read that left the head incomplete.
    if (transfer.http2 && !transfer.head_seen && !transfer.answer_started) {
        transfer.answer_started = answer_began(transfer.easy);
    }
    if (transfer.receiving_paused) {
        transfer.last_activity = now;
        return 0;
    }
    if (uploaded != transfer.uploaded) {
        transfer.uploaded = uploaded;
        transfer.last_activity = now;
        transfer.last_upload = now;
    }
    // The answer's end may come with no byte of it (END_STREAM on a frame of its own), and the
    // body's end after the answer's.
    note_progress(transfer);
    // Answered: the task has all it asked for, and what remains is the body's going out.
    if (transfer.answered) {
        if (keeps_sending(transfer, now)) return 0;
        give_up_body(transfer);
        return 1;
    }
    if (transfer.connected && transfer.read_timeout &&
        now - transfer.last_activity > *transfer.read_timeout) {
        transfer.limit_hit = TransferError::Limit::ReadTimeout;
        return 1;
    }
    return 0;
}

int on_connected(void* pointer, char*, char*, int, int) {
    Transfer& transfer = transfer_of(pointer);
    // libcurl comes here once more only to send the request again on a new connection: the
    // reused one ended before any answer, after the server may have read the request, or the
    // server refused the request's HTTP/2 stream unprocessed (REFUSED_STREAM, also what a GOAWAY
    // makes of the streams it did not take), on any connection. Or so it judges from the bytes
    // that reached the client: on HTTP/2 an answer whose head its HTTP/2 layer refused left none,
    // and neither did a connection that failed under a head half read, but the server did answer,
    // and it is not asked again.
    if (transfer.sendings++ == 0) {
        // libcurl counts the connections the transfer made; none when it reused one.
        long made = 0;
        transfer.first_connection_new =
            curl_easy_getinfo(transfer.easy, CURLINFO_NUM_CONNECTS, &made) == CURLE_OK && made > 0;
        // A kept connection the server has ended with TLS's close_notify (on HTTP/2 with no
        // GOAWAY before it): libcurl's look before reuse (7.88) reads the close and still takes
        // the connection for alive, and the request would be written to a closed connection
        // ("HTTP/2 stream 3 was not closed cleanly before end of the underlying stream"). It is
        // sent on none: libcurl closes the connection as the transfer ends here, and the engine
        // starts the transfer again on a connection of its own (`TransferEngine::finish`).
        if (!transfer.first_connection_new && !transfer.started_again &&
            ended_by_server(transfer)) {
            transfer.found_ended_connection = true;
            curl_easy_setopt(transfer.easy, CURLOPT_FORBID_REUSE, 1L);
            return CURL_PREREQFUNC_ABORT;
        }
    } else {
        // A connection that failed under the request leaves the system's error, or the TLS
        // layer's alert; a refused head or stream leaves the connection sound.
        long os_error = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_OS_ERRNO, &os_error);
        const bool connection_failed = os_error != 0 || transfer.tls_alert;
        if (transfer.answer_started) {
            if (connection_failed) {
                transfer.lost_in_head = transfer.error_text;
            } else {
                transfer.limit_hit = TransferError::Limit::HeadLimit;
            }
            return CURL_PREREQFUNC_ABORT;
        }
        if (!transfer.resend_allowed) {
            transfer.resend_refused = true;
            // On a connection of the request's own only a refused stream makes libcurl send
            // again; on a kept HTTP/2 connection too when nothing failed under it (an HTTP/2
            // connection that ends cleanly fails the stream instead).
            transfer.stream_refused =
                transfer.first_connection_new || (transfer.http2 && !connection_failed);
            transfer.lost_connection_text = transfer.error_text;
            return CURL_PREREQFUNC_ABORT;
        }
    }
    transfer.connected = true;
    transfer.last_activity = std::chrono::steady_clock::now();
    // A stream of the request's on another connection than before, if it was sent before.
    transfer.stream_ended = false;
    transfer.stream_data_bytes = 0;
    transfer.stream_reset = false;
    transfer.stream_closed = false;
    transfer.stream_session = nullptr;
    transfer.stream_id = 0;
    watch_tls_connection(transfer);
    // What a sending on another connection set for its answer is undone: libcurl may send the
    // request again on a connection of the other protocol (`heard`). An HTTP/2 connection is kept
    // after the transfer only once its stream is known to be over (`keep_connection`); an
    // HTTP/1.1 one by libcurl's own rule (a transfer that ends before its answer closes it).
    curl_easy_setopt(transfer.easy, CURLOPT_IGNORE_CONTENT_LENGTH, 0L);
    transfer.connection_kept = !transfer.http2;
    curl_easy_setopt(transfer.easy, CURLOPT_FORBID_REUSE, transfer.http2 ? 1L : 0L);
    return CURL_PREREQFUNC_OK;
}

CURLcode on_tls_context(CURL*, void* ssl_context, void*) {
    SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(ssl_context), &on_tls_info);
    return CURLE_OK;
}

TransferError describe_failure(const Transfer& transfer, CURLcode code, long os_error) {
    TransferError error;
    error.curl_code = code;
    error.os_error = static_cast<int>(os_error);
    error.tls_alert = transfer.tls_alert;
    error.resend_refused = transfer.resend_refused;
    if (is_resolve_code(code)) {
        error.phase = TransferError::Phase::Resolve;
    } else if (!transfer.connected) {
        error.phase = is_tls_code(code) ? TransferError::Phase::Tls : TransferError::Phase::Connect;
    } else {
        error.phase =
            transfer.head_seen ? TransferError::Phase::Receive : TransferError::Phase::Send;
    }

    error.http2 = transfer.http2;
    error.limit = transfer.limit_hit;
    // On HTTP/2 a receive failure with no system error after the answer's status came is libcurl's
    // HTTP/2 layer refusing the head it was reading (a closed connection reads as PARTIAL_FILE).
    if (error.limit == TransferError::Limit::None && transfer.http2 && !transfer.head_seen &&
        code == CURLE_RECV_ERROR && os_error == 0 && !transfer.tls_alert &&
        (transfer.answer_started || answer_began(transfer.easy))) {
        error.limit = TransferError::Limit::HeadLimit;
    }
    if (error.limit == TransferError::Limit::None && code == CURLE_OPERATION_TIMEDOUT) {
        // libcurl reports both of its clocks with one code: the one that ran out first is the
        // shorter of those that were running.
        const bool connect_first =
            !transfer.connected &&
            (!transfer.total_timeout ||
             (transfer.connect_timeout && *transfer.connect_timeout < *transfer.total_timeout));
        error.limit = connect_first ? TransferError::Limit::ConnectTimeout
                                    : TransferError::Limit::TotalTimeout;
    }

    switch (error.limit) {
        case TransferError::Limit::BodyLimit:
            error.message = "the answer's body is larger than " +
                            std::to_string(transfer.body_limit) + " bytes";
            break;
        case TransferError::Limit::ReadTimeout:
            error.message =
                "nothing arrived for " +
                std::to_string(
                    transfer.read_timeout.value_or(std::chrono::milliseconds(0)).count()) +
                " ms";
            break;
        case TransferError::Limit::HeadLimit:
            error.message =
                transfer.http2
                    ? "the answer's head was refused by libcurl's HTTP/2 layer (too large, or not "
                      "decodable)"
                    : "the answer's head is larger than " + std::to_string(kMaxHeadBytes) +
                          " bytes";
            break;
        default:
            if (transfer.lost_in_head) {
                error.message = "the connection was lost while the answer's head was arriving";
                if (!transfer.lost_in_head->empty()) error.message += ": " + *transfer.lost_in_head;
                break;
            }
            if (transfer.resend_refused) {
                error.message = transfer.stream_refused
                                    ? "the server refused the request's HTTP/2 stream unprocessed"
                                    : "the reused connection was lost before any answer";
                if (!transfer.lost_connection_text.empty()) {
                    error.message += ": " + transfer.lost_connection_text;
                }
                break;
            }
            error.message = transfer.error_text[0] != '\0' ? std::string(transfer.error_text)
                                                           : std::string(curl_easy_strerror(code));
            break;
    }
    return error;
}

boost::asio::execution_context::id TransferEngine::id;

TransferEngine::TransferEngine(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {
    // libcurl is set up here, by the first transfer, and not at start-up (curl_library.h).
    if (auto why = curl_load_error()) {
        unavailable_ = "http client: " + *why;
        return;
    }
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) {
        unavailable_ = std::string("http client: ") + curl_easy_strerror(global);
        return;
    }
    const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
    if (version == nullptr || (version->features & CURL_VERSION_SSL) == 0) {
        unavailable_ = "http client: libcurl was built without TLS";
        return;
    }
    if (version->version_num < libcurl_version_number(kLeastLibcurlVersion)) {
        unavailable_ = std::string("http client: libcurl ") +
                       (version->version ? version->version : "(no version)") + " is older than " +
                       std::string(kLeastLibcurlVersion) +
                       ", the least that keeps the client's rules";
        return;
    }
    multi_ = curl_multi_init();
    share_ = curl_share_init();
    // Every transfer runs on the one thread, so the shared TLS sessions need no lock.
    if (share_ != nullptr) curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (multi_ == nullptr) return;
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "curl");
        run();
    });
}

TransferEngine::~TransferEngine() {
    shutdown();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (share_ != nullptr) curl_share_cleanup(share_);
}

TransferEngine& TransferEngine::of(boost::asio::execution_context& context) {
    return boost::asio::use_service<TransferEngine>(context);
}

TransferError TransferEngine::not_started() const {
    TransferError error;
    error.phase = TransferError::Phase::Connect;
    error.curl_code = CURLE_FAILED_INIT;
    error.message = unavailable_.empty() ? "the HTTP engine has stopped" : unavailable_;
    return error;
}

std::optional<TransferError> TransferEngine::unavailable() const {
    if (unavailable_.empty()) return std::nullopt;
    return not_started();
}

void TransferEngine::start(std::shared_ptr<Transfer> transfer) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_ && multi_ != nullptr) {
            commands_.push_back({Command::Kind::Start, std::move(transfer)});
            curl_multi_wakeup(multi_);
            return;
        }
    }
    TransferError stopped = not_started();
    std::move_only_function<void(HeadOutcome)> waiting;
    {
        std::lock_guard lock(transfer->mutex);
        transfer->ended = true;
        transfer->failure = stopped;
        waiting = std::exchange(transfer->on_head, nullptr);
    }
    if (waiting) waiting(std::move(stopped));
}

void TransferEngine::stop(const std::shared_ptr<Transfer>& transfer) {
    std::lock_guard lock(mutex_);
    if (stopping_ || multi_ == nullptr) return;
    commands_.push_back({Command::Kind::Stop, transfer});
    curl_multi_wakeup(multi_);
}

void TransferEngine::resume(const std::shared_ptr<Transfer>& transfer) {
    std::lock_guard lock(mutex_);
    if (stopping_ || multi_ == nullptr) return;
    commands_.push_back({Command::Kind::Resume, transfer});
    curl_multi_wakeup(multi_);
}

void TransferEngine::shutdown() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        if (multi_ != nullptr) curl_multi_wakeup(multi_);
    }
    if (thread_.joinable()) thread_.join();
    // The completions still held belong to tasks that the runtime now destroys unrun. A completion
    // holds its task, which holds the transfer: each is let go here, or the three would keep one
    // another alive for good. That is as true of a transfer asked for that the thread never took.
    const auto let_go = [](Transfer& transfer) {
        std::lock_guard lock(transfer.mutex);
        transfer.ended = true;
        transfer.on_head = nullptr;
        transfer.on_chunk = nullptr;
    };
    for (auto& [easy, transfer] : running_) {
        curl_multi_remove_handle(multi_, easy);
        let_go(*transfer);
    }
    running_.clear();
    std::vector<Command> untaken;
    {
        std::lock_guard lock(mutex_);
        untaken.swap(commands_);
    }
    for (Command& command : untaken) let_go(*command.transfer);
}

void TransferEngine::take_commands() {
    std::vector<Command> commands;
    {
        std::lock_guard lock(mutex_);
        commands.swap(commands_);
    }
    for (Command& command : commands) {
        Transfer& transfer = *command.transfer;
        if (command.kind == Command::Kind::Start) {
            curl_easy_setopt(transfer.easy, CURLOPT_SHARE, share_);
            transfer.last_activity = std::chrono::steady_clock::now();
            if (curl_multi_add_handle(multi_, transfer.easy) == CURLM_OK) {
                running_.emplace(transfer.easy, std::move(command.transfer));
            } else {
                TransferError error;
                error.phase = TransferError::Phase::Connect;
                error.curl_code = CURLE_FAILED_INIT;
                error.message = "the transfer could not be started";
                std::move_only_function<void(HeadOutcome)> waiting;
                {
                    std::lock_guard lock(transfer.mutex);
                    transfer.ended = true;
                    transfer.failure = error;
                    waiting = std::exchange(transfer.on_head, nullptr);
                }
                if (waiting) waiting(std::move(error));
            }
        } else {
            auto found = running_.find(transfer.easy);
            if (found == running_.end() || found->second != command.transfer) continue;
            if (command.kind == Command::Kind::Resume) {
                if (!transfer.receiving_paused) continue;
                transfer.receiving_paused = false;
                transfer.last_activity = std::chrono::steady_clock::now();
                // libcurl hands over what it kept from inside this call. A piece refused there
                // (past the body limit) fails only the call: libcurl (7.88) drops it and carries
                // the transfer on to an end it reports as a success, the body cut short. So the
                // transfer ends here, failed as the refusal says.
                if (const CURLcode resumed = curl_easy_pause(transfer.easy, CURLPAUSE_CONT);
                    resumed != CURLE_OK) {
                    finish(transfer.easy, resumed);
                }
                continue;
            }
            retire(found->second);
            running_.erase(found);
        }
    }
}

void TransferEngine::retire(const std::shared_ptr<Transfer>& transfer) {
    curl_multi_remove_handle(multi_, transfer->easy);
    std::lock_guard lock(transfer->mutex);
    transfer->ended = true;
    transfer->on_head = nullptr;
    transfer->on_chunk = nullptr;
}

void TransferEngine::finish(CURL* easy, CURLcode code) {
    auto found = running_.find(easy);
    if (found == running_.end()) return;
    if (Transfer& again = *found->second; again.found_ended_connection) {
        // Nothing of the request went out: it starts again, once, on a new connection.
        curl_multi_remove_handle(multi_, easy);
        again.found_ended_connection = false;
        again.started_again = true;
        again.sendings = 0;
        again.error_text[0] = '\0';
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        if (curl_multi_add_handle(multi_, easy) == CURLM_OK) return;
    }
    std::shared_ptr<Transfer> transfer = std::move(found->second);
    running_.erase(found);
    // The task has had the whole answer: whatever ended the body's going out ends it as answered.
    if (!transfer->answered) note_answer(*transfer, true);
    if (transfer->answered) {
        curl_multi_remove_handle(multi_, easy);
        return;
    }
    long os_error = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
    curl_multi_remove_handle(multi_, easy);

    std::optional<TransferError> failure;
    if (code != CURLE_OK) failure = describe_failure(*transfer, code, os_error);
    std::move_only_function<void(HeadOutcome)> head_waiting;
    std::move_only_function<void(ChunkOutcome)> chunk_waiting;
    ChunkOutcome chunk_outcome{std::optional<Bytes>()};
    {
        std::lock_guard lock(transfer->mutex);
        transfer->ended = true;
        transfer->failure = failure;
        head_waiting = std::exchange(transfer->on_head, nullptr);
        chunk_waiting = std::exchange(transfer->on_chunk, nullptr);
        if (failure) chunk_outcome = std::unexpected(*failure);
    }
    if (head_waiting) {
        // No head came: the send failed. (A body-less answer published its head already.)
        if (!failure) {
            TransferError none;
            none.phase = TransferError::Phase::Send;
            none.curl_code = CURLE_GOT_NOTHING;
            none.message = "the server sent no answer";
            failure = none;
        }
        head_waiting(std::move(failure));
    }
    if (chunk_waiting) chunk_waiting(std::move(chunk_outcome));
}

void TransferEngine::heard(const void* easy, const StreamNews& news) {
    const auto found = running_.find(static_cast<CURL*>(const_cast<void*>(easy)));
    if (found == running_.end()) return;
    Transfer& transfer = *found->second;
    transfer.stream_session = news.session;
    transfer.stream_id = news.stream;
    transfer.stream_data_bytes += news.data_bytes;
    transfer.stream_ended = transfer.stream_ended || news.ended;
    transfer.stream_reset = transfer.stream_reset || news.reset_code.has_value();
    transfer.stream_closed = transfer.stream_closed || news.closed;
    // Both ends of the stream have ended, or the server reset it, or the client's own reset has
    // gone out (`give_up_body`): the connection holds nothing more of this request's. A close for
    // libcurl's own reset, as it ends the transfer, is none of these: that reset stays in its
    // buffer.
    if (news.closed && (news.close_code == 0 || transfer.stream_reset)) {
        keep_connection(transfer, true);
    }
    // An answer whose head comes while the request's body is still going out: libcurl takes an
    // announced length for the answer's end and then reads no more for the transfer while the
    // body goes out, so the server's WINDOW_UPDATEs, its RST_STREAM, its GOAWAY and its close
    // would go unread and the body stall for good. Told before libcurl reads the head's lines,
    // libcurl reads on to the stream's end instead; nghttp2 still holds the DATA to the announced
    // length, and the client reads that length itself (`answer_length`). Any other answer keeps
    // libcurl's own end at its length: with the option set, libcurl ends about every other whole
    // exchange with a reset of its own (RST_STREAM STREAM_CLOSED), which servers count against
    // their rapid-reset limits.
    if (news.head && body_still_going(transfer)) {
        curl_easy_setopt(transfer.easy, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    }
}

void TransferEngine::run() {
    listen_to_streams(this);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        take_commands();
        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
        }
        curl_multi_poll(multi_, nullptr, 0, kPollMilliseconds, nullptr);
    }
}

}  // namespace detail
}  // namespace tavro::net
