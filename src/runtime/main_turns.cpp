#include "runtime/main_turns.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tavro {

MainTurns::Turn MainTurns::take(std::string_view line) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        number = next_number_++;
        places_.push_back(Place{.number = number, .line = std::string(line), .task = std::nullopt});
    }
    return Turn(OnceReply<platform::MainTask>(
        [this, number](platform::MainTask task) { settle(number, std::move(task)); },
        platform::MainTask()));
}

bool MainTurns::none_waiting(std::string_view line) const {
    std::lock_guard lock(mutex_);
    return std::none_of(places_.begin(), places_.end(),
                        [line](const Place& place) { return place.line == line; });
}

bool MainTurns::first_of_its_line(std::size_t index) const {
    const std::string& line = places_[index].line;
    return std::none_of(places_.begin(), places_.begin() + static_cast<std::ptrdiff_t>(index),
                        [&line](const Place& place) { return place.line == line; });
}

void MainTurns::settle(std::uint64_t number, platform::MainTask task) {
    bool ready = false;
    {
        std::lock_guard lock(mutex_);
        const auto found = std::lower_bound(
            places_.begin(), places_.end(), number,
            [](const Place& place, std::uint64_t wanted) { return place.number < wanted; });
        if (found == places_.end() || found->number != number) return;
        found->task = std::move(task);
        ready = first_of_its_line(static_cast<std::size_t>(found - places_.begin()));
    }
    if (ready) loop_.post([this] { run_ready(); });
}

void MainTurns::run_ready() {
    for (;;) {
        platform::MainTask task;
        {
            std::lock_guard lock(mutex_);
            // The first filled place that no waiting place of its own line comes before.
            std::vector<std::string_view> waiting_lines;
            auto ready = places_.end();
            for (auto place = places_.begin(); place != places_.end(); ++place) {
                if (std::ranges::find(waiting_lines, place->line) != waiting_lines.end()) continue;
                if (place->task.has_value()) {
                    ready = place;
                    break;
                }
                waiting_lines.push_back(place->line);
            }
            if (ready == places_.end()) return;
            task = std::move(*ready->task);
            places_.erase(ready);
        }
        // Outside the lock: the task may take a turn of its own.
        if (task) task();
    }
}

}  // namespace tavro
