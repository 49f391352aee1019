#include "web_bundle/store_gate.h"

#include <algorithm>

namespace tavro::web_bundle {

StoreGate::Ticket::~Ticket() {
    if (gate_ == nullptr) return;
    std::lock_guard lock(gate_->mutex_);
    auto& installing = gate_->installing_;
    const auto found = std::find(installing.begin(), installing.end(), version_);
    if (found != installing.end()) installing.erase(found);
}

StoreGate::Hold StoreGate::hold() {
    std::unique_lock lock(mutex_);
    std::vector<std::string> installing = installing_;
    return Hold(std::move(lock), std::move(installing));
}

StoreGate::Ticket StoreGate::announce_install(std::string version) {
    std::lock_guard lock(mutex_);
    installing_.push_back(version);
    return Ticket(this, std::move(version));
}

}  // namespace tavro::web_bundle
