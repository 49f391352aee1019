// The vault's blocking jobs: file, key and cipher work runs on the runtime's blocking pool, never
// on its workers, and a job that throws becomes a `DeviceKeyError` instead of reaching the
// command.
//
// Every job gets a number from one process-wide count; a job that throws is answered
// "UnknownError" "task {n} panicked ..." (join_error_to_dk_error). A job must return a
// DeviceKeyResult; it must own what it uses (a shutdown may drop the awaiting command while the job
// runs) and should not hold the App, so that the App is never released on a pool thread.
//
// `run_vault_job` is awaited from a coroutine running on the async runtime; any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <type_traits>
#include <utility>

#include "identity/device_keys/device_key_error.h"
#include "runtime/async_runtime.h"
#include "runtime/awaitable.h"

namespace tavro::identity {

// The next job number (1, 2, ...).
[[nodiscard]] std::uint64_t next_vault_job_number();

template <class Job>
Awaitable<std::invoke_result_t<Job&>> run_vault_job(Job job) {
    using Outcome = std::invoke_result_t<Job&>;
    const std::uint64_t number = next_vault_job_number();
    // A named local: g++ 12 mishandles a lambda temporary inside a co_await expression.
    auto guarded = [job = std::move(job), number]() mutable -> Outcome {
        try {
            return job();
        } catch (...) {
            return std::unexpected(join_error_to_dk_error(number, std::current_exception()));
        }
    };
    Outcome outcome = co_await run_blocking(std::move(guarded));
    co_return std::move(outcome);
}

}  // namespace tavro::identity
