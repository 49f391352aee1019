// Work for the main thread that must run in the order it began, though each piece is made ready
// elsewhere and at its own pace: the page's calls that run on the main thread are read off it, one
// large text perhaps for a second, and still run one at a time in the order they arrived.
//
// The order is kept within a line, named by its user (a window's calls form one line): a piece
// takes a `Turn` in its line when it begins (on the main thread) and later hands its task to it
// from any thread; the task runs on the main thread once every turn taken before it in the same
// line has run or been given up. Lines do not wait for one another: a turn still waiting in one
// line holds up no turn of another. A turn dropped without a task gives up its place. While no
// turn of its line is waiting, a piece that is ready at once may run at once (`none_waiting`), in
// order with everything before it.
//
// Ownership: the owner (App::call_turns, a bridge's answers) outlives every Turn it hands out.
// Thread-safety: take() and none_waiting() on the main thread; a Turn may be filled or dropped on
// any thread. A task whose turn comes after the main loop has ended is dropped, as MainLoop::post
// drops it.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

    // The next place in the line `line`. Main thread.
    [[nodiscard]] Turn take(std::string_view line);
    // True when no turn of `line` is waiting: work of that line that is ready now may run now
    // without passing anyone. Main thread.
    [[nodiscard]] bool none_waiting(std::string_view line) const;

private:
    struct Place {
        std::uint64_t number = 0;
        std::string line;
        // Set once the turn is filled (an empty task for a turn given up).
        std::optional<platform::MainTask> task;
    };

    void settle(std::uint64_t number, platform::MainTask task);
    // Whether the place at `index` is the first of its line. Under the lock.
    [[nodiscard]] bool first_of_its_line(std::size_t index) const;
    // Runs the tasks that are ready at the heads of their lines. Main thread.
    void run_ready();

    platform::MainLoop& loop_;
    mutable std::mutex mutex_;
    // The places of every line, in the order they were taken (so by number).
    std::deque<Place> places_;
    std::uint64_t next_number_ = 0;
};

}  // namespace tavro
