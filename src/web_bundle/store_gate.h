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
// The lock is held only for marker writes and renames (milliseconds), so the main thread may take
// it. A holder that removes a folder renames it out of the store's names under the gate and hands
// it to `Hold::delete_after`; the folder is deleted once the gate is let go (up to 20,000 files),
// on the thread that lets it go, by the gate's deleter (`files::remove_tree` unless the gate was
// made with another, failures passed over). Thread-safety: every method from any thread. A `Hold`
// and a `Ticket` must not outlive their gate.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tavro::web_bundle {

// Where store work that no answer waits for runs: the runtime's blocking pool, where the task's
// and the check's store work runs, so that the thread that asked (the GTK thread, for a command)
// goes on at once. An empty one runs the job on the caller's thread.
using StoreWorker = std::function<void(std::move_only_function<void()>)>;

class StoreGate {
public:
    // Deletes a folder that a holder took out of the store, once the gate is let go.
    using FolderDeleter = std::function<void(const std::filesystem::path&)>;

    class Hold {
    public:
        Hold(Hold&& other) noexcept
            : gate_(std::exchange(other.gate_, nullptr)),
              lock_(std::move(other.lock_)),
              installing_(std::move(other.installing_)),
              doomed_(std::move(other.doomed_)) {}
        Hold& operator=(Hold&&) = delete;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        // Lets the gate go, then deletes what was handed to `delete_after`, in that order.
        ~Hold();

        // The versions being installed now; a prune keeps them and "staging".
        [[nodiscard]] std::span<const std::string> installing() const { return installing_; }

        // `folder`, already renamed out of the store's names, is deleted once the gate is let go.
        void delete_after(std::filesystem::path folder);

    private:
        friend class StoreGate;
        Hold(StoreGate& gate, std::unique_lock<std::mutex> lock,
             std::vector<std::string> installing)
            : gate_(&gate), lock_(std::move(lock)), installing_(std::move(installing)) {}
        StoreGate* gate_;
        std::unique_lock<std::mutex> lock_;
        std::vector<std::string> installing_;
        std::vector<std::filesystem::path> doomed_;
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

    StoreGate();
    explicit StoreGate(FolderDeleter delete_folder);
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
    FolderDeleter delete_folder_;
};

}  // namespace tavro::web_bundle
