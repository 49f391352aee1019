// Start-up trace: how long each step of start-up takes, timed from the program's exec.
//
// Off unless the environment variable TAVRO_STARTUP_TRACE is set when the program starts. Then each
// step, when it ends, writes one line to standard error:
//
//   "[startup-trace] {start_ms} {duration_ms} {name}"
//
// both times in milliseconds with three decimals, the start counted from exec. A launcher that
// wants exact times sets the variable to "monotonic-ns:{n}", n its CLOCK_MONOTONIC reading in
// nanoseconds taken just before exec; any other value counts from the process's start time as the
// kernel keeps it (/proc/self/stat, in clock ticks of 10 ms). The desktop benchmark reads these
// lines.
//
// Off, a step costs one load of a flag that is read once. Every function may be called from any
// thread; lines from several threads never interleave. Nothing here fails: a line that cannot be
// written is lost.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::startup_trace {

// Whether TAVRO_STARTUP_TRACE was set when the trace was first asked.
[[nodiscard]] bool enabled();

// One timed step: from construction to destruction. Steps may nest and overlap; each reports its
// own span. The name is "{prefix}{name}", copied only while the trace is on.
class Step {
public:
    explicit Step(std::string_view name, std::string_view prefix = {});
    ~Step();
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

private:
    std::string name_;
    std::int64_t started_ns_ = 0;
};

// Steps one after another, each named "{prefix}{name}": `next` ends the running step and starts the
// next; the last ends with the sequence.
class Sequence {
public:
    explicit Sequence(std::string_view prefix) : prefix_(prefix) {}
    ~Sequence();
    Sequence(const Sequence&) = delete;
    Sequence& operator=(const Sequence&) = delete;

    void next(std::string_view name);

private:
    std::string_view prefix_;
    std::string name_;
    std::int64_t started_ns_ = 0;
    bool running_ = false;
};

// An instant worth seeing among the steps (the page asked for, the first frame): a step of no
// length.
void mark(std::string_view name);

}  // namespace tavro::startup_trace
