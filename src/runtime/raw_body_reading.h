// A command's reading of a raw body that comes in pieces (raw_body.h), awaited on the
// asynchronous runtime.
//
// Thread-safety: inside a task of the runtime; the wait ends on the task's own executor.
#pragma once

#include <cstddef>
#include <memory>

#include "runtime/awaitable.h"
#include "runtime/raw_body.h"

namespace tavro {

// The next piece of `body` (raw_body.h: a piece, nullopt at the end, or why the body stopped).
[[nodiscard]] Awaitable<platform::RawBody::Piece> next_piece(
    std::shared_ptr<platform::RawBody> body);

// Every byte of `body`, put together as the pieces come; why it stopped when it did not come
// whole. For bodies a command needs whole and whose size its limit keeps small.
[[nodiscard]] Awaitable<Result<platform::RawBody::Bytes>> read_whole_body(
    std::shared_ptr<platform::RawBody> body);

}  // namespace tavro
