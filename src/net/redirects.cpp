/*
 * Follows redirects one hop at a time: each pass sends the request and hands back any failure or
 * non-redirect answer; otherwise it checks the limit, resolves the target and checks its scheme,
 * then sends again. `refused` builds the failures worded by `fail_with`.
 */
#include "net/redirects.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace tavro::net {

namespace {

bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::unexpected<RedirectError> refused(RedirectError::Kind kind, std::string message) {
    return std::unexpected(RedirectError{kind, std::move(message)});
}

}  // namespace

Awaitable<Result<HttpResponse, RedirectError>> follow_redirects(const SendOnce& send,
                                                                HttpRequest request,
                                                                const RedirectOptions& options) {
    const auto& texts = options.fail_with;
    for (int hop = 0;; ++hop) {
        if (options.deadline) {
            // Each hop's total time-out is what is left of the deadline, rounded up so that 0.4 ms
            // left is sent as 1 ms rather than as 0.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*options.deadline - options.now());
            // The client reads a time-out of 0 as none at all.
            if (left.count() <= 0) {
                // Unlike the other refusals, this one fails even without `fail_with`, then with an
                // empty message.
                co_return refused(RedirectError::Kind::TimedOut, texts ? texts->timed_out : "");
            }
            request.total_timeout = left;
        }
        auto answer = co_await send(request);
        if (!answer) {
            // The message is copied out first because the error itself is moved into `transfer`.
            std::string message = answer.error().message;
            co_return std::unexpected(RedirectError{RedirectError::Kind::Transfer,
                                                    std::move(message), std::move(answer).error()});
        }
        const auto location = answer->header("location");
        if (!is_redirect(answer->status()) || !location) co_return std::move(*answer);
        // `hop` counts the sends before this one, so with limit 10, ten redirects are followed and
        // the redirect answering the eleventh send is refused or handed back.
        if (hop == options.limit) {
            if (texts) co_return refused(RedirectError::Kind::TooMany, texts->too_many);
            co_return std::move(*answer);
        }
        // A relative Location is resolved against the URL this hop was sent to.
        auto next = Url::parse(*location, request.url);
        if (!next) {
            if (!texts) co_return std::move(*answer);
            co_return refused(RedirectError::Kind::BadLocation,
                              with_context(texts->bad_location, next.error()));
        }
        // https is always allowed, http only without `https_only`, and any other scheme is
        // refused.
        if (next->scheme() != "https" && (options.https_only || next->scheme() != "http")) {
            if (texts) co_return refused(RedirectError::Kind::SchemeRefused, texts->scheme_refused);
            co_return std::move(*answer);
        }
        // As browsers do: 303, and 301 or 302 after a POST, go on as a GET without the body.
        if (answer->status() == 303 || (request.method == Method::Post && answer->status() != 307 &&
                                        answer->status() != 308)) {
            request.method = Method::Get;
            request.body.reset();
            // Content-Type goes too, since it described the dropped body.
            std::erase_if(request.headers, [](const auto& header) {
                return text::equals_ignoring_ascii_case(header.first, "content-type");
            });
        }
        // The answer goes unread: dropping it stops its transfer.
        request.url = std::move(*next);
    }
}

}  // namespace tavro::net
