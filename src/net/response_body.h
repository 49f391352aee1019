// Reading an answer's whole body: the one loop every caller uses, with the limit and the words for
// a body past it as options, so a fault in it is mended once.
//
// The body is read piece by piece (`HttpResponse::next_chunk`) and handed on in arrival order;
// nothing is reserved from the announced length. Failures come back typed (`BodyError`), so a
// caller words each kind its own way without reading the text. Awaited by one task at a time,
// on the runtime the answer was sent on; the answer must outlive the await. Pass the sink and the
// options as named locals: g++ 12 mishandles the storage of a temporary inside a co_await.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "base/errors.h"
#include "net/http_client.h"
#include "runtime/awaitable.h"

namespace tavro::net {

struct BodyOptions {
    // The most body bytes taken. An announced length beyond it fails before any body byte is read;
    // a piece that would pass it fails without being handed on.
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    // The message of a body past this limit or the request's own. Empty: the transfer's message
    // for the request's limit, "body larger than {limit} bytes" for this one.
    std::string too_large{};
};

struct BodyError {
    enum class Kind : std::uint8_t {
        TooLarge,  // past the options' limit or the request's body limit
        Transfer,  // the transfer failed some other way
        Sink,      // the sink refused a piece
    };
    Kind kind = Kind::Transfer;
    // The options' `too_large`, the transfer's message or the sink's error, as it stands.
    std::string message;
};

// Takes one piece of the body (never empty); an error ends the reading with it.
using BodySink = std::function<Status(Bytes piece)>;

// The body of `response`, each piece handed to `sink`, until it ends.
[[nodiscard]] Awaitable<Result<void, BodyError>> read_body(HttpResponse& response,
                                                           const BodySink& sink,
                                                           const BodyOptions& options);

// The whole body of `response`, held in memory.
[[nodiscard]] Awaitable<Result<Bytes, BodyError>> read_whole_body(HttpResponse& response,
                                                                  const BodyOptions& options);

}  // namespace tavro::net
