// Keeps the writers of the bundle store inside one process from undoing each other's work.
//
// Two guarantees, both for writers of this process (the store has one process at a time: the
// single-instance guard):
//   - The boot watchdog (with the rollback and the prune it may start) and the boot confirmation
//     run one at a time under `hold()`, so a bundle whose boot was just confirmed is never rolled
//     back, and a confirmation never lands in the middle of a rollback.
//   - The update check records its outcome in "state.json" under `hold()` too, so its
//     read-modify-write of the record never drops the failed version a rollback records meanwhile.
//   - An install announces the version it writes (`announce_install`) for as long as it downloads
//     and unpacks; a prune that runs meanwhile keeps "staging" and that version's folder, so it
//     never deletes what an install is writing or has just renamed into place.
//
// The lock is held only for marker writes and folder deletions (milliseconds), so the main thread
// may take it. Thread-safety: every method from any thread. A `Hold` and a `Ticket` must not
// outlive their gate.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tavro::web_bundle {

class StoreGate {
public:
    class Hold {
    public:
        // The versions being installed now; a prune keeps them and "staging".
        [[nodiscard]] std::span<const std::string> installing() const { return installing_; }

    private:
        friend class StoreGate;
        Hold(std::unique_lock<std::mutex> lock, std::vector<std::string> installing)
            : lock_(std::move(lock)), installing_(std::move(installing)) {}
        std::unique_lock<std::mutex> lock_;
        std::vector<std::string> installing_;
    };

    class Ticket {
    public:
        Ticket(Ticket&& other) noexcept
            : gate_(std::exchange(other.gate_, nullptr)), version_(std::move(other.version_)) {}
        Ticket& operator=(Ticket&&) = delete;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();

    private:
        friend class StoreGate;
        Ticket(StoreGate* gate, std::string version) : gate_(gate), version_(std::move(version)) {}
        StoreGate* gate_;
        std::string version_;
    };

    StoreGate() = default;
    StoreGate(const StoreGate&) = delete;
    StoreGate& operator=(const StoreGate&) = delete;

    // Waits until no other holder is inside, then holds the gate until the Hold goes.
    [[nodiscard]] Hold hold();

    // Marks `version` as being installed until the ticket goes. Waits for a running holder first,
    // so a prune under way finishes before the install starts writing.
    [[nodiscard]] Ticket announce_install(std::string version);

private:
    std::mutex mutex_;
    std::vector<std::string> installing_;
};

}  // namespace tavro::web_bundle
