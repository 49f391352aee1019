#include "runtime/main_turns.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavro {

// The places of every line, shared by the owner and every Turn it handed out.
struct MainTurns::Lines : std::enable_shared_from_this<Lines> {
    struct Place {
        std::uint64_t number = 0;
        std::string line;
        // Set once the turn is filled (an empty task for a turn given up).
        std::optional<platform::MainTask> task;
    };

    explicit Lines(std::shared_ptr<platform::MainQueue> queue) : queue(std::move(queue)) {}

    void settle(std::uint64_t number, platform::MainTask task);
    // Whether the place at `index` is the first of its line. Under the lock.
    [[nodiscard]] bool first_of_its_line(std::size_t index) const;
    // Runs the tasks that are ready at the heads of their lines. Main thread.
    void run_ready();

    const std::shared_ptr<platform::MainQueue> queue;
    mutable std::mutex mutex;
    // The places of every line, in the order they were taken (so by number).
    std::deque<Place> places;
    std::uint64_t next_number = 0;
};

MainTurns::MainTurns(std::shared_ptr<platform::MainQueue> queue)
    : lines_(std::make_shared<Lines>(std::move(queue))) {}

MainTurns::Turn MainTurns::take(std::string_view line) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(lines_->mutex);
        number = lines_->next_number++;
        lines_->places.push_back(
            Lines::Place{.number = number, .line = std::string(line), .task = std::nullopt});
    }
    return Turn(OnceReply<platform::MainTask>(
        [lines = lines_, number](platform::MainTask task) {
            lines->settle(number, std::move(task));
        },
        platform::MainTask()));
}

bool MainTurns::none_waiting(std::string_view line) const {
    std::lock_guard lock(lines_->mutex);
    return std::none_of(lines_->places.begin(), lines_->places.end(),
                        [line](const Lines::Place& place) { return place.line == line; });
}

bool MainTurns::Lines::first_of_its_line(std::size_t index) const {
    const std::string& line = places[index].line;
    return std::none_of(places.begin(), places.begin() + static_cast<std::ptrdiff_t>(index),
                        [&line](const Place& place) { return place.line == line; });
}

void MainTurns::Lines::settle(std::uint64_t number, platform::MainTask task) {
    bool ready = false;
    {
        std::lock_guard lock(mutex);
        const auto found = std::lower_bound(
            places.begin(), places.end(), number,
            [](const Place& place, std::uint64_t wanted) { return place.number < wanted; });
        if (found == places.end() || found->number != number) return;
        found->task = std::move(task);
        ready = first_of_its_line(static_cast<std::size_t>(found - places.begin()));
    }
    // Dropped, with the lines it holds, once the loop has ended.
    if (ready) queue->post([lines = shared_from_this()] { lines->run_ready(); });
}

void MainTurns::Lines::run_ready() {
    for (;;) {
        platform::MainTask task;
        {
            std::lock_guard lock(mutex);
            // The first filled place that no waiting place of its own line comes before.
            std::vector<std::string_view> waiting_lines;
            auto ready = places.end();
            for (auto place = places.begin(); place != places.end(); ++place) {
                if (std::ranges::find(waiting_lines, place->line) != waiting_lines.end()) continue;
                if (place->task.has_value()) {
                    ready = place;
                    break;
                }
                waiting_lines.push_back(place->line);
            }
            if (ready == places.end()) return;
            task = std::move(*ready->task);
            places.erase(ready);
        }
        // Outside the lock: the task may take a turn of its own.
        if (task) task();
    }
}

}  // namespace tavro
