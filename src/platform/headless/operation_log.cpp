/*
 * Holds every recorded operation in one mutex-guarded list that any thread may append to, copy,
 * filter or count; each new entry wakes threads blocked in wait_for, which scan the whole list
 * again.
 */
#include "platform/headless/operation_log.h"

#include <algorithm>

namespace tavro::platform_headless {

void OperationLog::record(std::string target, std::string action, std::string detail) {
    {
        std::lock_guard lock(mutex_);
        entries_.push_back({std::move(target), std::move(action), std::move(detail)});
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once; all
    // waiters, since each looks for its own target and action.
    recorded_.notify_all();
}

std::vector<Operation> OperationLog::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<Operation> OperationLog::entries_for(std::string_view target) const {
    std::lock_guard lock(mutex_);
    std::vector<Operation> out;
    std::copy_if(entries_.begin(), entries_.end(), std::back_inserter(out),
                 [target](const Operation& entry) { return entry.target == target; });
    return out;
}

std::vector<std::string> OperationLog::actions_for(std::string_view target) const {
    std::vector<std::string> out;
    // No lock here: entries_for locks and returns its own copy, so the actions can be moved out of
    // it.
    for (auto& entry : entries_for(target)) out.push_back(std::move(entry.action));
    return out;
}

std::size_t OperationLog::count(std::string_view target, std::string_view action) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        entries_.begin(), entries_.end(),
        [&](const Operation& entry) { return entry.target == target && entry.action == action; }));
}

bool OperationLog::wait_for(std::string_view target, std::string_view action,
                            std::chrono::milliseconds patience) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked before any wait, so an entry recorded earlier returns true at once;
    // on timeout the result is the predicate's last check.
    return recorded_.wait_for(lock, patience, [&] {
        return std::any_of(entries_.begin(), entries_.end(), [&](const Operation& entry) {
            return entry.target == target && entry.action == action;
        });
    });
}

void OperationLog::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace tavro::platform_headless
