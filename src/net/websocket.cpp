// The one Beast + TLS translation unit of the WebSocket client (it compiles slowly): the
// connection, the opening handshake and the two halves. The wire format is ws_frames.cpp.
//
// Why the frames are ours and not Beast's websocket stream: that stream answers pings itself
// inside its reads and cannot be told not to, and a cancelled read leaves it failed for writing as
// well. Here a ping is handed to the caller, who answers it through its own outgoing queue, and a
// receiver whose wait is cancelled leaves the sender free to flush what is queued and close.
#include "net/websocket.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <span>
#include <variant>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/http_fields.h"
#include "base/text.h"
#include "runtime/async_runtime.h"

namespace tavro::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How much one read asks for; a larger frame takes several reads.
constexpr std::size_t kReadSize = 64 * 1024;
// The upgrade answer's head may be no larger (cookies included).
constexpr std::uint32_t kAnswerHeadLimit = 16 * 1024;
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// ALPN: a WebSocket is opened over HTTP/1.1.
constexpr std::array<unsigned char, 9> kAlpn = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (text::equals_ignoring_ascii_case(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

Result<std::string> accept_for(std::string_view key) {
    const std::string input = std::string(key) + std::string(kAcceptGuid);
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1) {
        return fail("SHA-1 is not available");
    }
    return base64::encode(std::span<const std::uint8_t>(digest.data(), size));
}

Result<std::shared_ptr<asio::ssl::context>> make_tls_context(const WsTweak* tweak) {
    try {
        auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
        error_code error;
        const std::optional<std::string> roots =
            tweak != nullptr ? tweak->trusted_roots_pem() : std::nullopt;
        if (roots) {
            context->add_certificate_authority(asio::buffer(*roots), error);
        } else {
            context->set_default_verify_paths(error);
        }
        if (!error) context->set_verify_mode(asio::ssl::verify_peer, error);
        if (error) return fail("TLS setup: " + error.message());
        return context;
    } catch (const boost::system::system_error& error) {
        return fail("TLS setup: " + std::string(error.what()));
    }
}

// The trust store is read once per process; a tweak's trust gets a context of its own.
Result<std::shared_ptr<asio::ssl::context>> tls_context(const WsTweak* tweak) {
    if (tweak != nullptr && tweak->trusted_roots_pem()) return make_tls_context(tweak);
    static std::mutex mutex;
    static std::shared_ptr<asio::ssl::context> system_context;
    std::lock_guard lock(mutex);
    if (system_context == nullptr) {
        auto made = make_tls_context(nullptr);
        if (!made) return made;
        system_context = std::move(*made);
    }
    return system_context;
}

// Names the certificate check's own verdict beside the handshake's error.
std::string describe_tls_failure(SSL* ssl, const error_code& error) {
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict == X509_V_OK) return error.message();
    return error.message() + " (" + X509_verify_cert_error_string(verdict) + ")";
}

struct ReadOutcome {
    error_code error;
    std::size_t bytes = 0;
    bool timed_out = false;
};

}  // namespace

namespace detail {

// One connection: the socket (inside TLS for wss), what has been received and not yet used, and
// the reading of frames. Shared by the two halves; used on one strand.
struct WsStream {
    WsStream(asio::any_io_executor strand_executor, std::shared_ptr<asio::ssl::context> context,
             bool use_tls)
        : strand(std::move(strand_executor)),
          tls_context(std::move(context)),
          tls(use_tls),
          stream(strand, *tls_context) {}

    asio::any_io_executor strand;
    std::shared_ptr<asio::ssl::context> tls_context;
    bool tls;
    // For ws:// only the TCP layer beneath is used.
    asio::ssl::stream<tcp::socket> stream;
    boost::beast::flat_buffer input;
    WsMessageReader reader;
    bool ended = false;
};

}  // namespace detail

namespace {

// Reads what comes next into `input`, unless `timer` expires first. A cancelled wait is thrown as
// the cancellation, never answered as a failed read.
template <class Stream>
Awaitable<ReadOutcome> read_some_until(Stream& stream, boost::beast::flat_buffer& input,
                                       asio::steady_timer& timer) {
    auto [order, read_error, bytes, timer_error] =
        co_await asio::experimental::make_parallel_group(
            stream.async_read_some(input.prepare(kReadSize), asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (order[0] == 1 && !timer_error) co_return ReadOutcome{{}, 0, true};
    co_return ReadOutcome{read_error, bytes, false};
}

using Resolved = std::pair<error_code, tcp::resolver::results_type>;

// The resolver cannot abandon a lookup in progress, so the lookup is awaited as a callback: a
// cancelled wait ends at once and the late answer finds nobody.
Awaitable<Resolved> resolve(asio::any_io_executor executor, std::string host, std::string port) {
    auto resolver = std::make_shared<tcp::resolver>(executor);
    auto start = [&](std::move_only_function<void(Resolved)> done) {
        resolver->async_resolve(
            host, port,
            [resolver, done = std::move(done)](const error_code& error,
                                               tcp::resolver::results_type results) mutable {
                done(Resolved{error, std::move(results)});
            });
    };
    co_return co_await await_callback<Resolved>(start);
}

template <class Stream>
Awaitable<Status> handshake_on(Stream& stream, boost::beast::flat_buffer& input,
                               const WsOpenRequest& request) {
    // The key: 16 random bytes, and the answer it calls for.
    std::array<std::uint8_t, 16> nonce{};
    TAVRO_CO_TRY(crypto::fill_random(nonce));
    const std::string key = base64::encode(nonce);
    const std::string accept = TAVRO_CO_TRY(accept_for(key));

    const Url& url = request.url();
    std::string target(url.pathname());
    if (const auto query = url.query()) target += "?" + std::string(*query);
    http::request<http::empty_body> upgrade{http::verb::get, target, 11};
    upgrade.set(http::field::host, url.host());
    upgrade.set(http::field::connection, "Upgrade");
    upgrade.set(http::field::upgrade, "websocket");
    upgrade.set(http::field::sec_websocket_version, "13");
    upgrade.set(http::field::sec_websocket_key, key);
    for (const auto& [name, value] : request.headers()) upgrade.set(name, value);
    auto [written, written_bytes] = co_await http::async_write(stream, upgrade, kTuple);
    (void)written_bytes;  // the error says it all
    if (written) co_return fail("sending the upgrade request: " + written.message());

    http::response_parser<http::empty_body> parser;
    parser.header_limit(kAnswerHeadLimit);
    auto [read, read_bytes] = co_await http::async_read_header(stream, input, parser, kTuple);
    (void)read_bytes;  // the error says it all
    if (read == http::error::end_of_stream || read == asio::error::eof) {
        co_return fail("the server closed the connection before answering the upgrade");
    }
    if (read) co_return fail("reading the upgrade answer: " + read.message());
    const auto& answer = parser.get();
    if (answer.result_int() != 101) {
        std::string reason(answer.reason());
        co_return fail("HTTP error: " + std::to_string(answer.result_int()) +
                       (reason.empty() ? "" : " " + reason));
    }
    if (!text::equals_ignoring_ascii_case(answer[http::field::upgrade], "websocket")) {
        co_return fail("the answer is not a WebSocket upgrade (Upgrade: " +
                       std::string(answer[http::field::upgrade]) + ")");
    }
    if (!has_token(answer[http::field::connection], "upgrade")) {
        co_return fail("the answer is not a WebSocket upgrade (Connection: " +
                       std::string(answer[http::field::connection]) + ")");
    }
    if (answer[http::field::sec_websocket_accept] != accept) {
        co_return fail("the answer's Sec-WebSocket-Accept does not match the key");
    }
    if (answer.count(http::field::sec_websocket_extensions) != 0) {
        co_return fail("the server chose an extension that was not offered");
    }
    if (answer.count(http::field::sec_websocket_protocol) != 0) {
        co_return fail("the server chose a sub-protocol that was not offered");
    }
    co_return Status();
}

// The steps of opening, each failing with its own context; the caller's deadline covers them all:
//   1. Resolve the host (or the address a test routes it to).
//   2. TCP, straight to it.
//   3. For wss, TLS: the name goes out as SNI and the certificate must be for it.
//   4. The opening handshake.
Awaitable<Status> open_steps(detail::WsStream& stream, const WsOpenRequest& request,
                             std::shared_ptr<const WsTweak> tweak) {
    const Url& url = request.url();
    std::string host(url.hostname());
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    const std::uint16_t port = url.port_or_default().value_or(stream.tls ? 443 : 80);

    // 1.
    std::string connect_host = host;
    std::uint16_t connect_port = port;
    if (tweak != nullptr) {
        if (auto routed = tweak->connect_to(host, port))
            std::tie(connect_host, connect_port) = *routed;
    }
    const auto executor = co_await asio::this_coro::executor;
    std::string service = std::to_string(connect_port);
    auto [resolved, endpoints] = co_await resolve(executor, connect_host, std::move(service));
    if (resolved) co_return fail("resolving " + host + ": " + resolved.message());

    // 2.
    auto [connected, endpoint] =
        co_await asio::async_connect(stream.stream.next_layer(), endpoints, kTuple);
    (void)endpoint;  // any endpoint that answered
    if (connected) {
        co_return fail("connecting to " + host + " port " + std::to_string(port) + ": " +
                       connected.message());
    }

    // 3.
    if (stream.tls) {
        SSL* ssl = stream.stream.native_handle();
        error_code not_an_address;
        (void)asio::ip::make_address(host, not_an_address);  // only the error is wanted
        if (not_an_address) {
            SSL_set_tlsext_host_name(ssl, host.c_str());
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (SSL_set1_host(ssl, host.c_str()) != 1) co_return fail("TLS setup: bad host name");
        } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
            co_return fail("TLS setup: bad address");
        }
        SSL_set_alpn_protos(ssl, kAlpn.data(), kAlpn.size());
        auto [shaken] =
            co_await stream.stream.async_handshake(asio::ssl::stream_base::client, kTuple);
        if (shaken)
            co_return fail("TLS handshake with " + host + ": " + describe_tls_failure(ssl, shaken));
    }

    // 4.
    if (stream.tls) co_return co_await handshake_on(stream.stream, stream.input, request);
    co_return co_await handshake_on(stream.stream.next_layer(), stream.input, request);
}

}  // namespace

Result<WsOpenRequest> WsOpenRequest::create(std::string_view text) {
    auto url = Url::parse(text);
    if (!url) return fail("not a URL: " + url.error());
    if (url->scheme() != "ws" && url->scheme() != "wss") {
        return fail("not a ws or wss URL: " + std::string(text));
    }
    if (url->hostname().empty()) return fail("a URL without a host: " + std::string(text));
    if (url->has_credentials()) return fail("a URL with credentials");
    if (url->fragment()) return fail("a URL with a fragment");
    return WsOpenRequest(std::move(*url));
}

Status WsOpenRequest::set_header(std::string_view name, std::string_view value) {
    constexpr std::array<std::string_view, 5> kOwn = {"host", "connection", "upgrade",
                                                      "sec-websocket-key", "sec-websocket-version"};
    if (!http_fields::is_name(name)) return fail("invalid header name");
    for (std::string_view own : kOwn) {
        if (text::equals_ignoring_ascii_case(name, own)) return fail("a header of the handshake");
    }
    if (!http_fields::is_value(value)) return fail("invalid header value");
    std::erase_if(headers_, [&](const auto& header) {
        return text::equals_ignoring_ascii_case(header.first, name);
    });
    headers_.emplace_back(std::string(name), std::string(value));
    return Status();
}

Awaitable<Result<WsHalves, WsOpenError>> open_websocket(WsOpenRequest request,
                                                        std::chrono::steady_clock::duration limit,
                                                        std::shared_ptr<const WsTweak> tweak) {
    using namespace asio::experimental::awaitable_operators;
    AsyncRuntime* runtime = AsyncRuntime::current();
    if (runtime == nullptr) {
        co_return std::unexpected(WsOpenError{false, "not on the asynchronous runtime"});
    }
    const bool use_tls = request.url().scheme() == "wss";
    auto context = tls_context(tweak.get());
    if (!context) co_return std::unexpected(WsOpenError{false, context.error()});
    auto stream =
        std::make_shared<detail::WsStream>(runtime->make_strand(), std::move(*context), use_tls);
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    // Whichever ends first wins; the other is cancelled, closing nothing that outlives `stream`.
    auto outcome = co_await (open_steps(*stream, request, std::move(tweak)) ||
                             deadline.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return std::unexpected(WsOpenError{true, "timeout"});
    Status opened = std::move(std::get<0>(outcome));
    if (!opened) co_return std::unexpected(WsOpenError{false, std::move(opened).error()});
    co_return WsHalves{WsSender(stream), WsReceiver(std::move(stream))};
}

asio::any_io_executor WsSender::executor() const {
    return stream_ ? stream_->strand : asio::any_io_executor();
}

namespace {

// The halves' operations are coroutines of their own that hold the stream, so that they never
// depend on the half object that started them.

Awaitable<Status> send_on(std::shared_ptr<detail::WsStream> shared, WsMessage message) {
    if (shared == nullptr) co_return fail("not connected");
    detail::WsStream& stream = *shared;
    WsMask mask{};
    TAVRO_CO_TRY(crypto::fill_random(mask));
    std::string frame;
    append_client_frame(frame, message.kind, message.payload, mask);
    error_code error;
    if (stream.tls) {
        auto [written, bytes] =
            co_await asio::async_write(stream.stream, asio::buffer(frame), kTuple);
        (void)bytes;  // the error says it all
        error = written;
    } else {
        auto [written, bytes] =
            co_await asio::async_write(stream.stream.next_layer(), asio::buffer(frame), kTuple);
        (void)bytes;  // the error says it all
        error = written;
    }
    if (error) co_return fail(error.message());
    co_return Status();
}

Awaitable<void> close_on(std::shared_ptr<detail::WsStream> shared) {
    // Named, not a temporary inside the await: g++ 12 mishandles the latter's storage.
    WsMessage close_frame{WsKind::Close, {}};
    Status sent = co_await send_on(std::move(shared), std::move(close_frame));
    (void)sent;  // closing anyway
}

Awaitable<Result<WsMessage, WsReceiveEnd>> receive_on(
    std::shared_ptr<detail::WsStream> shared, std::chrono::steady_clock::time_point deadline) {
    using End = WsReceiveEnd::Kind;
    if (shared == nullptr) co_return std::unexpected(WsReceiveEnd{End::Failed, "not connected"});
    detail::WsStream& stream = *shared;
    std::optional<asio::steady_timer> timer;
    for (;;) {
        // A whole message among the bytes already here?
        const auto held = stream.input.data();
        std::size_t used = 0;
        auto next = stream.reader.next(
            std::string_view(static_cast<const char*>(held.data()), held.size()), used);
        stream.input.consume(used);
        if (!next) co_return std::unexpected(WsReceiveEnd{End::Failed, std::move(next).error()});
        if (*next) co_return std::move(**next);
        if (stream.ended) {
            co_return std::unexpected(WsReceiveEnd{End::Ended, "the connection ended"});
        }
        // Else more bytes, before the deadline.
        if (!timer) timer.emplace(co_await asio::this_coro::executor);
        timer->expires_at(deadline);
        ReadOutcome got;
        if (stream.tls) {
            got = co_await read_some_until(stream.stream, stream.input, *timer);
        } else {
            got = co_await read_some_until(stream.stream.next_layer(), stream.input, *timer);
        }
        if (got.timed_out) co_return std::unexpected(WsReceiveEnd{End::TimedOut, "timeout"});
        stream.input.commit(got.bytes);
        // A peer that closes without TLS's own goodbye has still ended the stream.
        if (got.error == asio::error::eof || got.error == asio::ssl::error::stream_truncated) {
            stream.ended = true;
        } else if (got.error) {
            co_return std::unexpected(WsReceiveEnd{End::Failed, got.error.message()});
        }
    }
}

}  // namespace

Awaitable<Status> WsSender::send(WsMessage message) {
    return send_on(stream_, std::move(message));
}

Awaitable<void> WsSender::close() {
    return close_on(stream_);
}

Awaitable<Result<WsMessage, WsReceiveEnd>> WsReceiver::receive(
    std::chrono::steady_clock::time_point deadline) {
    return receive_on(stream_, deadline);
}

}  // namespace tavro::net
