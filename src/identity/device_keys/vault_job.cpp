/*
 * Hands out process-wide vault job numbers, starting at 1, from one atomic counter.
 */
#include "identity/device_keys/vault_job.h"

#include <atomic>

namespace tavro::identity {

std::uint64_t next_vault_job_number() {
    static std::atomic<std::uint64_t> count{0};
    return count.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace tavro::identity
