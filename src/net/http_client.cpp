#include "net/http_client.h"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <mutex>
#include <utility>

#include "base/http_fields.h"
#include "base/text.h"
#include "net/redirects.h"
#include "net/transfer_engine.h"

namespace tavro::net {

namespace {

constexpr int kMaxRedirects = 10;
// libcurl's receive buffer: larger than its 16 KiB default, so a big answer takes fewer rounds.
constexpr long kReceiveBufferBytes = 128 * 1024;

TransferError invalid_request(std::string message) {
    TransferError error;
    error.phase = TransferError::Phase::Send;
    error.limit = TransferError::Limit::Invalid;
    error.curl_code = CURLE_BAD_FUNCTION_ARGUMENT;
    error.message = std::move(message);
    return error;
}

Status add_line(curl_slist*& list, std::string line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) return fail("out of memory");
    list = grown;
    return {};
}

// The header lines of one request: defaults, the request's own, the jar's cookies, and the two
// lines that keep libcurl from adding headers of its own.
Result<curl_slist*, TransferError> header_lines(const HttpClientSettings& settings,
                                                const HttpRequest& request) {
    curl_slist* list = nullptr;
    bool has_content_type = false;
    const auto add = [&](std::string_view name, std::string_view value) -> Status {
        if (!http_fields::is_name(name) || !http_fields::is_value(value)) {
            return fail("invalid header " + std::string(name.substr(0, 64)));
        }
        if (text::equals_ignoring_ascii_case(name, "content-type")) has_content_type = true;
        std::string line(name);
        // "Name;" is libcurl's spelling of a header sent with an empty value.
        line.append(value.empty() ? ";" : ": ");
        line.append(value);
        return add_line(list, std::move(line));
    };
    Status added;
    for (const auto& [name, value] : settings.default_headers) {
        if (added) added = add(name, value);
    }
    for (const auto& [name, value] : request.headers) {
        if (added) added = add(name, value);
    }
    if (added && settings.cookie_jar) {
        if (auto cookies = settings.cookie_jar->cookie_header(request.url)) {
            added = add("Cookie", *cookies);
        }
    }
    // "Name:" with nothing after it removes a header libcurl would add.
    if (added) added = add_line(list, "Expect:");
    if (added && request.method == Method::Post && !has_content_type) {
        added = add_line(list, "Content-Type:");
    }
    if (!added) {
        curl_slist_free_all(list);
        return std::unexpected(invalid_request(added.error()));
    }
    return list;
}

Result<std::shared_ptr<detail::Transfer>, TransferError> prepare(const HttpClientSettings& settings,
                                                                 HttpRequest request) {
    auto transfer = std::make_shared<detail::Transfer>(request.url);
    transfer->jar = settings.cookie_jar;
    transfer->tweak = settings.tweak;
    transfer->body = std::move(request.body);
    transfer->connect_timeout = settings.connect_timeout;
    transfer->read_timeout = settings.read_timeout;
    transfer->total_timeout =
        request.total_timeout ? request.total_timeout : settings.total_timeout;
    transfer->body_limit = request.body_limit;
    transfer->resend_allowed = request.resend_after_lost_connection;

    transfer->header_lines = TAVRO_TRY(header_lines(settings, request));
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return std::unexpected(invalid_request("libcurl cannot start a transfer"));
    transfer->easy = easy;

    // The options that carry a rule of the client are checked: a libcurl that refused one would
    // send the request without that rule. The first refusal is kept, and the request not sent.
    std::optional<TransferError> refused;
    const auto rule = [&refused](std::string_view what, CURLcode code) {
        if (code == CURLE_OK || refused) return;
        refused = invalid_request("libcurl cannot apply " + std::string(what) + ": " +
                                  curl_easy_strerror(code));
        refused->curl_code = code;
    };

    const std::string target(request.url.href_without_fragment());
    rule("the URL", curl_easy_setopt(easy, CURLOPT_URL, target.c_str()));
    rule("the allowed schemes", curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    rule("the allowed schemes", curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    // Redirects are followed by `send` itself, so that every hop gets its own cookies.
    rule("the redirect policy", curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
    // A preference: a libcurl without HTTP/2 speaks HTTP/1.1.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    rule("the certificate check", curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
    rule("the certificate check", curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    if (transfer->connect_timeout) {
        rule("the connect time-out",
             curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                              static_cast<long>(transfer->connect_timeout->count())));
    }
    if (transfer->total_timeout) {
        rule("the total time-out",
             curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                              static_cast<long>(transfer->total_timeout->count())));
    }
    if (settings.low_speed) {
        rule("the low-speed limit",
             curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT,
                              static_cast<long>(settings.low_speed->bytes_per_second)));
        rule("the low-speed limit",
             curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                              static_cast<long>(settings.low_speed->duration.count())));
    }
    if (request.method == Method::Get) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        // The body is read in place: the transfer holds it until it ends.
        static const char kNoBody[] = "";
        const bool has_body = transfer->body && !transfer->body->empty();
        transfer->body_bytes = has_body ? transfer->body->size() : 0;
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(transfer->body_bytes));
        curl_easy_setopt(
            easy, CURLOPT_POSTFIELDS,
            has_body ? reinterpret_cast<const char*>(transfer->body->data()) : kNoBody);
    }
    rule("the headers", curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_lines));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_text);
    rule("the head cap", curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &detail::on_header_line));
    rule("the head cap", curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get()));
    rule("the body limit", curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &detail::on_body_bytes));
    rule("the body limit", curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get()));
    rule("the read time-out", curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L));
    rule("the read time-out",
         curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &detail::on_progress));
    rule("the read time-out", curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get()));
    rule("the refusal of libcurl's own resend",
         curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &detail::on_connected));
    rule("the refusal of libcurl's own resend",
         curl_easy_setopt(easy, CURLOPT_PREREQDATA, transfer.get()));
    rule("the watch for TLS alerts",
         curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &detail::on_tls_context));
    if (refused) return std::unexpected(std::move(*refused));
    if (settings.tweak) settings.tweak->apply(easy);
    return transfer;
}

}  // namespace

HttpResponse::HttpResponse(HttpResponse&& other) noexcept
    : transfer_(std::move(other.transfer_)),
      engine_(std::exchange(other.engine_, nullptr)),
      status_(other.status_),
      headers_(std::move(other.headers_)),
      content_length_(other.content_length_) {}

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
    if (this != &other) {
        release();
        transfer_ = std::move(other.transfer_);
        engine_ = std::exchange(other.engine_, nullptr);
        status_ = other.status_;
        headers_ = std::move(other.headers_);
        content_length_ = other.content_length_;
    }
    return *this;
}

HttpResponse::~HttpResponse() {
    release();
}

void HttpResponse::release() {
    if (transfer_ == nullptr) return;
    bool ended = false;
    {
        std::lock_guard lock(transfer_->mutex);
        ended = transfer_->ended;
    }
    if (!ended && engine_ != nullptr) engine_->stop(transfer_);
    transfer_.reset();
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    return http_fields::find(headers_, name);
}

Awaitable<Result<std::optional<Bytes>, TransferError>> HttpResponse::next_chunk() {
    using Outcome = detail::ChunkOutcome;
    if (transfer_ == nullptr) co_return std::optional<Bytes>();
    std::shared_ptr<detail::Transfer> transfer = transfer_;
    detail::TransferEngine* engine = engine_;
    // Whatever has arrived, or the end, without waiting; otherwise the next piece the engine
    // hands over. Looked at again under the lock that the engine takes to hand one over. Taking
    // what a paused transfer held lets it receive again (`resume`, after the lock is let go).
    const auto ready = [&transfer](bool& resume) -> std::optional<Outcome> {
        if (!transfer->pending.empty()) {
            resume = std::exchange(transfer->paused, false);
            return Outcome(std::optional<Bytes>(std::exchange(transfer->pending, Bytes())));
        }
        if (transfer->ended) {
            if (transfer->failure) return Outcome(std::unexpected(*transfer->failure));
            return Outcome(std::optional<Bytes>());
        }
        return std::nullopt;
    };
    {
        bool resume = false;
        std::unique_lock lock(transfer->mutex);
        if (auto now = ready(resume)) {
            lock.unlock();
            if (resume && engine != nullptr) engine->resume(transfer);
            co_return std::move(*now);
        }
    }
    const auto wait = [&transfer, &ready, engine](std::move_only_function<void(Outcome)> done) {
        bool resume = false;
        std::unique_lock lock(transfer->mutex);
        if (auto now = ready(resume)) {
            lock.unlock();
            if (resume && engine != nullptr) engine->resume(transfer);
            done(std::move(*now));
            return;
        }
        transfer->on_chunk = std::move(done);
    };
    Outcome outcome = co_await await_callback<Outcome>(wait);
    co_return outcome;
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientSettings settings) {
    // libcurl itself is loaded and set up by the first transfer (curl_library.h): a client costs
    // nothing until it is used, and a libcurl that cannot serve fails each transfer with its
    // reason.
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings)));
}

Awaitable<Result<HttpResponse, TransferError>> HttpClient::send_once(HttpRequest request) const {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::execution_context& context =
        boost::asio::query(executor, boost::asio::execution::context);
    detail::TransferEngine& engine = detail::TransferEngine::of(context);
    // Without libcurl no handle can be made: the request fails with the reason, not as one
    // libcurl refused.
    if (auto unavailable = engine.unavailable()) co_return std::unexpected(std::move(*unavailable));

    auto prepared = prepare(settings_, std::move(request));
    if (!prepared) co_return std::unexpected(std::move(prepared).error());
    std::shared_ptr<detail::Transfer> transfer = std::move(*prepared);
    // Held across the wait, so that a task cancelled meanwhile stops the transfer as it unwinds.
    HttpResponse response(transfer, &engine);
    const auto start = [&transfer,
                        &engine](std::move_only_function<void(detail::HeadOutcome)> done) {
        {
            std::lock_guard lock(transfer->mutex);
            transfer->on_head = std::move(done);
        }
        engine.start(transfer);
    };
    detail::HeadOutcome failed = co_await await_callback<detail::HeadOutcome>(start);
    if (failed) {
        response.release();
        co_return std::unexpected(std::move(*failed));
    }
    {
        std::lock_guard lock(transfer->mutex);
        response.status_ = transfer->status;
        response.headers_ = transfer->headers;
    }
    response.content_length_ = detail::announced_length(response.headers_);
    co_return std::move(response);
}

Awaitable<Result<HttpResponse, TransferError>> HttpClient::send(HttpRequest request) const {
    if (settings_.redirects == RedirectPolicy::None) {
        auto answer = co_await send_once(std::move(request));
        co_return answer;
    }
    const SendOnce hop = [this](HttpRequest one) { return send_once(std::move(one)); };
    const RedirectOptions options{
        .limit = kMaxRedirects,
        .https_only = settings_.redirects == RedirectPolicy::FollowHttpsOnly,
    };
    auto answer = co_await follow_redirects(hop, std::move(request), options);
    // Without words to fail with, only a hop's own failure ends the follower.
    if (!answer) co_return std::unexpected(std::move(*answer.error().transfer));
    co_return std::move(*answer);
}

}  // namespace tavro::net
