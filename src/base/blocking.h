// The rule that the main thread never blocks, made a check (as Chromium's thread restrictions do
// it): in a debug build, a blocking call on a thread that may not block stops the program with a
// line naming the call, followed by the frames of the stack above it (the primitive and who called
// it), so the failure names the code that broke the rule and not only the primitive.
//
// Blocking calls are the program's own primitives: file reads and writes, flushes, folder making,
// process starts, synchronous D-Bus, and waiting on a pool, a thread, or a lock that another thread
// holds across such work. Each says so where it begins with a `ScopedBlockingCall` (or
// `assert_blocking_allowed`). A thread may block unless it says otherwise: the main loop disallows
// blocking on its thread while it runs (`ScopedDisallowBlocking`), and so does the entry of a
// page's call. The few places that must block there allow it by name (`ScopedAllowBlocking` with a
// `BlockingAllowed` reason): the list below is every such place, each with its reason.
//
// A release build checks nothing and keeps no state: the scopes are empty.
//
// Thread-safety: the state is the calling thread's own; every function may be called from any
// thread. Errors: none; a broken rule is a line on standard error and an abort (debug builds).
#pragma once

#include <cstddef>
#include <source_location>
#include <string_view>

namespace tavro {

// Every place that may block on a thread that otherwise may not, and why.
enum class BlockingAllowed {
    // The setup step, the loop's first task, before the main window shows: it reads what the
    // program keeps (the web-bundle store's reconciliation, the cache database, the session key's
    // file), writes the tray's first image and makes its folders, while nothing is on the screen
    // to hold still.
    StartUp,
    // shell_update_apply, a synchronous command by its row, whose answer must say whether the
    // update could be installed: it checks the downloaded installer, renames it over the program
    // and starts the new program (or the relaunch), before it answers. The update was downloaded
    // and checked beforehand; what is left is a few file operations on one file.
    ShellUpdateApply,
};

// The reason's name, as the failure line and the tests print it.
[[nodiscard]] std::string_view blocking_allowed_name(BlockingAllowed reason);

// A debug build stops here when the calling thread may not block: "[blocking] {what} in
// {function} blocks a thread that may not block (...)", then a line "[blocking]   called from #N
// {function} {file:line}" for each of the next frames up the stack.
void assert_blocking_allowed(std::string_view what,
                             std::source_location where = std::source_location::current());

// Marks one blocking call: checks it as it begins. `what` names it ("read a file").
class ScopedBlockingCall {
public:
    explicit ScopedBlockingCall(std::string_view what,
                                std::source_location where = std::source_location::current()) {
        assert_blocking_allowed(what, where);
    }
    ScopedBlockingCall(const ScopedBlockingCall&) = delete;
    ScopedBlockingCall& operator=(const ScopedBlockingCall&) = delete;
};

// For its scope the calling thread may not block (`who`, a literal, names it in the failure line:
// "the main loop"); the thread's earlier state comes back after it.
class ScopedDisallowBlocking {
public:
    explicit ScopedDisallowBlocking(std::string_view who);
    ~ScopedDisallowBlocking();
    ScopedDisallowBlocking(const ScopedDisallowBlocking&) = delete;
    ScopedDisallowBlocking& operator=(const ScopedDisallowBlocking&) = delete;

private:
#ifndef NDEBUG
    const char* previous_who_;
    std::size_t previous_length_;
    bool previous_disallowed_;
#endif
};

// For its scope the calling thread may block, for `reason` (one of the named places above); the
// thread's earlier state comes back after it.
class ScopedAllowBlocking {
public:
    explicit ScopedAllowBlocking(BlockingAllowed reason);
    ~ScopedAllowBlocking();
    ScopedAllowBlocking(const ScopedAllowBlocking&) = delete;
    ScopedAllowBlocking& operator=(const ScopedAllowBlocking&) = delete;

private:
#ifndef NDEBUG
    bool previous_disallowed_;
#endif
};

// Whether the calling thread may block now (always true in a release build).
[[nodiscard]] bool blocking_allowed();

}  // namespace tavro
