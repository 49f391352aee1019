// Work for the main thread that must run in the order it began, though each piece is made ready
// elsewhere and at its own pace: the page's calls that run on the main thread are read off it, one
// large text perhaps for a second, and still run one at a time in the order they arrived.
//
// A piece takes a `Turn` when it begins (on the main thread) and later hands its task to it from
// any thread; the task runs on the main thread once every turn taken before it has run or been
// given up. A turn dropped without a task gives up its place. While no turn is waiting, a piece
// that is ready at once may run at once (`none_waiting`), in order with everything before it.
//
// Ownership: App owns one (App::call_turns); a Turn refers to it and must not outlive it (the
// App outlives every call). Thread-safety: take() and none_waiting() on the main thread; a Turn
// may be filled or dropped on any thread. A task whose turn comes after the main loop has ended is
// dropped, as MainLoop::post drops it.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "base/once_reply.h"
#include "runtime/platform.h"

namespace tavro {

class MainTurns {
public:
    explicit MainTurns(platform::MainLoop& loop) : loop_(loop) {}
    MainTurns(const MainTurns&) = delete;
    MainTurns& operator=(const MainTurns&) = delete;

    // A place in line: a `OnceReply` of its task, dropped as an empty task (the place given up).
    // Move-only.
    class Turn {
    public:
        // Hands the task over; it runs on the main thread in this turn. Once; any thread.
        void fill(platform::MainTask task) && { place_(std::move(task)); }

    private:
        friend class MainTurns;
        explicit Turn(OnceReply<platform::MainTask> place) : place_(std::move(place)) {}

        OnceReply<platform::MainTask> place_;
    };

    // The next place in line. Main thread.
    [[nodiscard]] Turn take();
    // True when no turn is waiting: work that is ready now may run now without passing anyone.
    // Main thread.
    [[nodiscard]] bool none_waiting() const;

private:
    struct Place {
        std::uint64_t number = 0;
        // Set once the turn is filled (an empty task for a turn given up).
        std::optional<platform::MainTask> task;
    };

    void settle(std::uint64_t number, platform::MainTask task);
    // Runs the tasks at the head of the line that are ready. Main thread.
    void run_ready();

    platform::MainLoop& loop_;
    mutable std::mutex mutex_;
    std::deque<Place> line_;
    std::uint64_t next_number_ = 0;
    bool running_ = false;
};

}  // namespace tavro
