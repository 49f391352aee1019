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
// Ownership: a Turn shares the lines with their owner (App::call_turns, a bridge's answers) and
// holds the main loop's queue, not the loop: a turn filled or dropped by a job that ends after the
// owner, or after the loop, touches nothing that went with them. Once the loop has ended a task
// whose turn comes is dropped, as MainLoop::post drops it.
// Thread-safety: take() and none_waiting() on the main thread; a Turn may be filled or dropped on
// any thread.
#pragma once

#include <memory>
#include <string_view>

#include "base/once_reply.h"
#include "runtime/platform.h"

namespace tavro {

class MainTurns {
    struct Lines;

public:
    explicit MainTurns(std::shared_ptr<platform::MainQueue> queue);
    MainTurns(const MainTurns&) = delete;
    MainTurns& operator=(const MainTurns&) = delete;

    // A place in line: a `OnceReply` of its task, dropped as an empty task (the place given up).
    // Move-only.
    class Turn {
    public:
        // Hands the task over; it runs on the main thread in this turn. Once; any thread.
        void fill(platform::MainTask task) && { std::move(place_)(std::move(task)); }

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
    std::shared_ptr<Lines> lines_;
};

}  // namespace tavro
