// The diagnostic lines the program writes while one of these lives, kept for a test to read.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/diagnostics.h"

namespace tavro::testing {

class CapturedDiagLines {
public:
    CapturedDiagLines() = default;
    CapturedDiagLines(const CapturedDiagLines&) = delete;
    CapturedDiagLines& operator=(const CapturedDiagLines&) = delete;

    // Every line so far, in the order written (any thread may be writing).
    [[nodiscard]] std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    // Last, so that it is installed once the lines can be kept and removed before they go.
    ScopedDiagWriter writer_{[this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    }};
};

}  // namespace tavro::testing
