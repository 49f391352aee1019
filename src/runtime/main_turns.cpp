#include "runtime/main_turns.h"

#include <utility>

namespace tavro {

MainTurns::Turn MainTurns::take() {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        number = next_number_++;
        line_.push_back(Place{.number = number, .task = std::nullopt});
    }
    return Turn(OnceReply<platform::MainTask>(
        [this, number](platform::MainTask task) { settle(number, std::move(task)); },
        platform::MainTask()));
}

bool MainTurns::none_waiting() const {
    std::lock_guard lock(mutex_);
    return line_.empty();
}

void MainTurns::settle(std::uint64_t number, platform::MainTask task) {
    bool head_ready = false;
    {
        std::lock_guard lock(mutex_);
        // The places are numbered consecutively from the head.
        if (line_.empty() || number < line_.front().number) return;
        const std::uint64_t index = number - line_.front().number;
        if (index >= line_.size()) return;
        line_[index].task = std::move(task);
        head_ready = index == 0;
    }
    if (head_ready) loop_.post([this] { run_ready(); });
}

void MainTurns::run_ready() {
    for (;;) {
        platform::MainTask task;
        {
            std::lock_guard lock(mutex_);
            if (line_.empty() || !line_.front().task.has_value()) return;
            task = std::move(*line_.front().task);
            line_.pop_front();
        }
        // Outside the lock: the task may take a turn of its own.
        if (task) task();
    }
}

}  // namespace tavro
