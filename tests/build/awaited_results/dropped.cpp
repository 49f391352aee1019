// A coroutine that awaits a fallible step and drops its outcome: g++ 12 compiles this without a
// word; scripts/check-awaited-results.sh must refuse it.
#include "base/errors.h"
#include "runtime/awaitable.h"

namespace {

tavro::Awaitable<tavro::Status> fallible_step() {
    co_return tavro::fail("the step failed");
}

}  // namespace

tavro::Awaitable<void> drops_the_outcome() {
    co_await fallible_step();
}
