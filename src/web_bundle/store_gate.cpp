/*
 * Makes store work take turns on one mutex: `hold()` locks it and gives the Hold a copy of the
 * versions being installed. `announce_install` adds a version, and its Ticket removes that version
 * when it is destroyed. Folders handed to a Hold are deleted by the gate's deleter only after the
 * lock is released.
 */
#include "web_bundle/store_gate.h"

#include <algorithm>

#include "base/files.h"

namespace tavro::web_bundle {

StoreGate::Hold::~Hold() {
    // Moved from: nothing held, nothing handed over.
    if (gate_ == nullptr) return;
    // Unlocking first means the next holder never waits on a deletion.
    if (lock_.owns_lock()) lock_.unlock();
    for (const std::filesystem::path& folder : doomed_) gate_->delete_folder_(folder);
}

void StoreGate::Hold::delete_after(std::filesystem::path folder) {
    // A folder handed over twice is deleted only once.
    if (std::find(doomed_.begin(), doomed_.end(), folder) == doomed_.end()) {
        doomed_.push_back(std::move(folder));
    }
}

StoreGate::Ticket::~Ticket() {
    if (gate_ == nullptr) return;
    std::lock_guard lock(gate_->mutex_);
    auto& installing = gate_->installing_;
    // Only the first match is erased, so a version announced twice stays listed until both tickets
    // are gone.
    const auto found = std::find(installing.begin(), installing.end(), version_);
    if (found != installing.end()) installing.erase(found);
}

StoreGate::StoreGate()
    : StoreGate([](const std::filesystem::path& folder) {
          (void)files::remove_tree(folder, files::IfMissing::Succeed);  // left: next prune
      }) {}

StoreGate::StoreGate(FolderDeleter delete_folder) : delete_folder_(std::move(delete_folder)) {}

StoreGate::Hold StoreGate::hold() {
    std::unique_lock lock(mutex_);
    std::vector<std::string> installing = installing_;
    return Hold(*this, std::move(lock), std::move(installing));
}

StoreGate::Ticket StoreGate::announce_install(std::string version) {
    std::lock_guard lock(mutex_);
    installing_.push_back(version);
    return Ticket(this, std::move(version));
}

}  // namespace tavro::web_bundle
