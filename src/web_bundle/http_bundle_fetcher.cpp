/*
 * Downloads an update bundle over HTTP or HTTPS, either into memory or into a file, for the update
 * check. `fetch_capped` and `fetch_to_file` each build a sink for the body and hand it to the
 * private `fetch`. `fetch` checks the scheme, then drives `net::follow_redirects` one send at a
 * time on the shared client under a single deadline. It refuses any status outside 2xx and streams
 * the body into the sink under the caller's cap. The helper functions turn redirect, transfer and
 * body failures into `BundleError`s. The factory functions build a client with redirects turned
 * off and wrap it in a fetcher.
 */
#include "web_bundle/http_bundle_fetcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "net/http_client.h"
#include "net/redirects.h"
#include "net/response_body.h"

namespace tavro::web_bundle {

using update_source::BundleError;
using update_source::BundleFetcher;
using update_source::BundleFetcherFactory;
using update_source::FetcherOptions;
using update_source::http_status_error;
using update_source::too_large_error;

namespace {

using Clock = std::chrono::steady_clock;

bool is_http(const Url& url) {
    return url.scheme() == "http" || url.scheme() == "https";
}

// Network error texts read "<href>: <cause>". `fetch` always passes the first requested URL here,
// so the text names that URL even when the failure happened on a later hop.
BundleError about(const Url& url, std::string_view cause) {
    return BundleError::network(std::string(url.href()) + ": " + std::string(cause));
}

// A transfer stopped by its body limit is reported as too large with the caller's cap. Any other
// transfer failure keeps the client's message.
BundleError transfer_failed(const Url& url, const net::TransferError& error, std::uint64_t cap) {
    if (error.limit == net::TransferError::Limit::BodyLimit) return too_large_error(url, cap);
    return about(url, error.message);
}

// A sink failure, such as a failed file write in `fetch_to_file`, breaks out of the switch and
// becomes an input/output error carrying the sink's own message, not a network error.
BundleError body_failed(const Url& url, const net::BodyError& error, std::uint64_t cap) {
    switch (error.kind) {
        case net::BodyError::Kind::TooLarge:
            return too_large_error(url, cap);
        case net::BodyError::Kind::Transfer:
            return about(url, error.message);
        case net::BodyError::Kind::Sink:
            break;
    }
    return BundleError::io(error.message);
}

class HttpBundleFetcher final : public BundleFetcher {
public:
    HttpBundleFetcher(std::shared_ptr<net::HttpClient> client, FetcherOptions options)
        : client_(std::move(client)), options_(options) {}

    Awaitable<Result<std::string, BundleError>> fetch_capped(const Url& url,
                                                             std::size_t cap) override {
        std::string body;
        // `keep` captures `body` by reference. Both live in the coroutine frame, so `body`
        // outlives the awaited `fetch` that calls the sink.
        const net::BodySink keep = [&body](net::Bytes piece) -> Status {
            body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            return {};
        };
        auto fetched = co_await fetch(url, cap, keep);
        // On failure the partly filled body is dropped.
        if (!fetched) co_return std::unexpected(std::move(fetched).error());
        co_return body;
    }

    Awaitable<Result<void, BundleError>> fetch_to_file(const Url& url, std::uint64_t cap,
                                                       const std::filesystem::path& file) override {
        // Never through a link planted at the name.
        files::UniqueFd out(
            ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        // `fchmod` forces 0600 even when the file already existed with other permissions. The mode
        // given to `O_CREAT` only applies to a newly created file.
        if (out.get() < 0 || ::fchmod(out.get(), 0600) != 0) {
            co_return std::unexpected(BundleError::io(files::os_failure(file.string(), errno)));
        }
        // The raw descriptor is copied so that the sink does not capture `out`, which keeps
        // ownership of the descriptor.
        const int fd = out.get();
        // A failed write becomes the input/output error `body_failed` gives.
        const net::BodySink write = [fd, &file](net::Bytes piece) -> Status {
            if (const int error = files::write_all(fd, piece); error != 0) {
                return fail(files::os_failure(file.string(), error));
            }
            return {};
        };
        auto fetched = co_await fetch(url, cap, write);
        if (!fetched) co_return fetched;
        // A success still depends on the close. An error that close reports turns a complete
        // transfer into an input/output error.
        if (const int error = out.close_reporting_errno(); error != 0) {
            co_return std::unexpected(BundleError::io(files::os_failure(file.string(), error)));
        }
        co_return Result<void, BundleError>{};
    }

private:
    // One GET of `url` with its redirects, the body handed to `sink` piece by piece.
    Awaitable<Result<void, BundleError>> fetch(const Url& url, std::uint64_t cap,
                                               const net::BodySink& sink) {
        if (!is_http(url)) co_return std::unexpected(about(url, "not an http or https URL"));
        // Each hop is one send on the shared client. `follow_redirects` decides whether another
        // hop follows and checks each target.
        const net::SendOnce hop = [this](net::HttpRequest request) {
            return client_->send(std::move(request));
        };
        // The deadline is computed once here, so `total_timeout` covers every hop together, not
        // each hop separately.
        const net::RedirectOptions redirects{
            .limit = options_.max_redirects,
            .fail_with =
                net::RedirectTexts{
                    .too_many =
                        "more than " + std::to_string(options_.max_redirects) + " redirects",
                    .bad_location = "redirect to a bad URL",
                    .scheme_refused = "redirect to a URL that is not http or https",
                    .timed_out = "timed out",
                },
            .deadline = Clock::now() + options_.total_timeout,
        };
        net::HttpRequest request(net::Method::Get, url);
        // Setting the request's body limit lets the client stop an over-cap answer while it
        // arrives, in addition to the read limit below.
        request.body_limit = cap;
        auto sent = co_await net::follow_redirects(hop, std::move(request), redirects);
        if (!sent) {
            const net::RedirectError& error = sent.error();
            // A redirect failure that carries a transfer error goes through `transfer_failed`, so
            // a body-limit stop still reads as too large. Other redirect failures use the texts
            // set above.
            if (error.transfer)
                co_return std::unexpected(transfer_failed(url, *error.transfer, cap));
            co_return std::unexpected(about(url, error.message));
        }
        const std::uint16_t status = sent->status();
        // Only the final answer's status is checked. For example, a 404 after two redirects fails
        // here, naming the first URL.
        if (status < 200 || status > 299) co_return std::unexpected(http_status_error(url, status));
        const net::BodyOptions options{.limit = cap};
        auto read = co_await net::read_body(*sent, sink, options);
        if (!read) co_return std::unexpected(body_failed(url, read.error(), cap));
        co_return Result<void, BundleError>{};
    }

    std::shared_ptr<net::HttpClient> client_;
    FetcherOptions options_;
};

}  // namespace

// Turning off redirects in the client leaves every 3xx answer to `follow_redirects`.
// `duration_cast` truncates the timeout to whole milliseconds.
Result<std::unique_ptr<BundleFetcher>> make_http_bundle_fetcher(
    const FetcherOptions& options, std::shared_ptr<const net::TransferTweak> tweak) {
    // No jar, no default header, redirects left to the fetcher: a plain GET.
    net::HttpClientSettings settings{
        .total_timeout =
            std::chrono::duration_cast<std::chrono::milliseconds>(options.total_timeout),
        .redirects = net::RedirectPolicy::None,
        .tweak = std::move(tweak),
    };
    auto client = TAVRO_TRY(net::HttpClient::create(std::move(settings)));
    return std::unique_ptr<BundleFetcher>(
        std::make_unique<HttpBundleFetcher>(std::move(client), options));
}

BundleFetcherFactory http_bundle_fetcher_factory(std::shared_ptr<const net::TransferTweak> tweak) {
    // Each call of the factory creates a new client and fetcher with that call's options. All of
    // them share the one `tweak`.
    return [tweak = std::move(tweak)](const FetcherOptions& options) {
        return make_http_bundle_fetcher(options, tweak);
    };
}

}  // namespace tavro::web_bundle
