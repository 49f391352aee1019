// The inspectable record of everything the headless backend was asked to do on the desktop: window,
// tray, toast, badge, dialog and opener operations, in the order they happened.
//
// An entry names its target ("window:main", "tray:main", "toast", "dialog", "opener"), the
// operation ("show", "set_overlay", ...) and a detail text (arguments in a short readable form, or
// empty).
//
// Thread-safety: every method from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::platform_headless {

struct Operation {
    std::string target{};
    std::string action{};
    std::string detail{};
    friend bool operator==(const Operation&, const Operation&) = default;
};

class OperationLog {
public:
    void record(std::string target, std::string action, std::string detail = {});

    [[nodiscard]] std::vector<Operation> entries() const;
    // The entries of one target, in order.
    [[nodiscard]] std::vector<Operation> entries_for(std::string_view target) const;
    // The actions of one target, in order ("unminimize", "show", "set_focus").
    [[nodiscard]] std::vector<std::string> actions_for(std::string_view target) const;
    [[nodiscard]] std::size_t count(std::string_view target, std::string_view action) const;
    // Waits until `action` of `target` is recorded, or until `patience` has passed (a guard
    // against a hang); whether it was. For a thread that is not the one acting.
    [[nodiscard]] bool wait_for(std::string_view target, std::string_view action,
                                std::chrono::milliseconds patience) const;
    void clear();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable recorded_;
    std::vector<Operation> entries_;
};

}  // namespace tavro::platform_headless
