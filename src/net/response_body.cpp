/*
 * Reads an answer's body into a sink. `read_body` refuses an announced length past the limit
 * before reading, then takes pieces until the end, counting them against the limit and stopping at
 * the first transfer or sink failure. `read_whole_body` supplies a sink that gathers every piece
 * into one buffer.
 */
#include "net/response_body.h"

#include <string>
#include <utility>

namespace tavro::net {

namespace {

// `transfer_message` is the transfer's own when its limit ended it, else empty.
std::unexpected<BodyError> too_large(const BodyOptions& options, std::string transfer_message) {
    // The options' words come first, then the transfer's. Failing both, limit 100 gives "body
    // larger than 100 bytes".
    if (!options.too_large.empty()) transfer_message = options.too_large;
    if (transfer_message.empty()) {
        transfer_message = "body larger than " + std::to_string(options.limit) + " bytes";
    }
    return std::unexpected(BodyError{BodyError::Kind::TooLarge, std::move(transfer_message)});
}

}  // namespace

Awaitable<Result<void, BodyError>> read_body(HttpResponse& response, const BodySink& sink,
                                             const BodyOptions& options) {
    if (auto length = response.content_length(); length && *length > options.limit) {
        co_return too_large(options, "");
    }
    std::uint64_t taken = 0;
    for (;;) {
        auto piece = co_await response.next_chunk();
        if (!piece) {
            TransferError& error = piece.error();
            // The request's own body limit ended the transfer, so this is TooLarge too.
            if (error.limit == TransferError::Limit::BodyLimit) {
                co_return too_large(options, std::move(error.message));
            }
            co_return std::unexpected(
                BodyError{BodyError::Kind::Transfer, std::move(error.message)});
        }
        // An empty piece marks the body's end.
        if (!*piece) co_return Result<void, BodyError>{};
        Bytes& bytes = **piece;
        // `taken` never passes the limit, so the subtraction cannot wrap. With limit 100 and 90
        // taken, a 20-byte piece fails before the sink sees it.
        if (bytes.size() > options.limit - taken) co_return too_large(options, "");
        taken += bytes.size();
        if (Status kept = sink(std::move(bytes)); !kept) {
            co_return std::unexpected(BodyError{BodyError::Kind::Sink, std::move(kept).error()});
        }
    }
}

Awaitable<Result<Bytes, BodyError>> read_whole_body(HttpResponse& response,
                                                    const BodyOptions& options) {
    Bytes body;
    const BodySink keep = [&body](Bytes piece) -> Status {
        if (body.empty()) {
            // The first piece is moved in whole, not copied.
            body = std::move(piece);
        } else {
            body.insert(body.end(), piece.begin(), piece.end());
        }
        return {};
    };
    auto read = co_await read_body(response, keep, options);
    if (!read) co_return std::unexpected(std::move(read).error());
    co_return body;
}

}  // namespace tavro::net
