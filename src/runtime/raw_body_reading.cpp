#include "runtime/raw_body_reading.h"

#include <utility>

namespace tavro {

Awaitable<platform::RawBody::Piece> next_piece(std::shared_ptr<platform::RawBody> body) {
    co_return co_await await_callback<platform::RawBody::Piece>(
        [&body](std::move_only_function<void(platform::RawBody::Piece)> done) {
            body->next(std::move(done));
        });
}

Awaitable<Result<platform::RawBody::Bytes>> read_whole_body(
    std::shared_ptr<platform::RawBody> body) {
    platform::RawBody::Bytes whole;
    whole.reserve(body->size());
    while (true) {
        platform::RawBody::Piece piece = co_await next_piece(body);
        if (!piece) co_return fail(std::move(piece.error()));
        if (!piece->has_value()) co_return whole;
        const platform::RawBody::Bytes& bytes = **piece;
        whole.insert(whole.end(), bytes.begin(), bytes.end());
    }
}

}  // namespace tavro
