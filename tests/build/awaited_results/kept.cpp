// The same coroutine looking at the outcome it awaits: scripts/check-awaited-results.sh passes it,
// so the refusal of dropped.cpp is for the drop and not for anything else in the file.
#include "base/errors.h"
#include "runtime/awaitable.h"

namespace {

tavro::Awaitable<tavro::Status> fallible_step() {
    co_return tavro::fail("the step failed");
}

}  // namespace

tavro::Awaitable<bool> keeps_the_outcome() {
    const auto outcome = co_await fallible_step();
    co_return outcome.has_value();
}
