#include "base/startup_trace.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>

namespace tavro::startup_trace {

namespace {

constexpr const char* kVariable = "TAVRO_STARTUP_TRACE";
// How a launcher hands over its own reading of the monotonic clock at exec.
constexpr std::string_view kGivenOrigin = "monotonic-ns:";

std::int64_t now_ns(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The process's start on the monotonic clock, from the kernel's start time in clock ticks since
// boot (field 22 of /proc/self/stat, after the command name in parentheses, which may hold
// anything). The boot-time clock shares the kernel's origin; the monotonic one differs from it by
// the time the machine slept, which is the same for both readings.
std::int64_t process_start_ns() {
    std::ifstream stat("/proc/self/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return now_ns(CLOCK_MONOTONIC);
    // Fields from the third on, after ") ".
    std::size_t at = close + 2;
    for (int field = 3; field < 22 && at < text.size(); ++field) {
        at = text.find(' ', at);
        if (at == std::string::npos) return now_ns(CLOCK_MONOTONIC);
        ++at;
    }
    std::uint64_t ticks = 0;
    if (std::from_chars(text.data() + at, text.data() + text.size(), ticks).ec != std::errc()) {
        return now_ns(CLOCK_MONOTONIC);
    }
    const long per_second = ::sysconf(_SC_CLK_TCK);
    if (per_second <= 0) return now_ns(CLOCK_MONOTONIC);
    const std::int64_t started_since_boot =
        static_cast<std::int64_t>(ticks) * (1'000'000'000 / per_second);
    const std::int64_t boot_to_monotonic = now_ns(CLOCK_BOOTTIME) - now_ns(CLOCK_MONOTONIC);
    return started_since_boot - boot_to_monotonic;
}

struct Trace {
    bool on = false;
    std::int64_t origin_ns = 0;
};

const Trace& trace() {
    static const Trace value = [] {
        Trace made;
        const char* asked = std::getenv(kVariable);
        if (asked == nullptr) return made;
        made.on = true;
        std::string_view text(asked);
        std::int64_t given = 0;
        if (text.starts_with(kGivenOrigin)) {
            text.remove_prefix(kGivenOrigin.size());
            const auto [end, error] =
                std::from_chars(text.data(), text.data() + text.size(), given);
            if (error != std::errc() || end != text.data() + text.size()) given = 0;
        }
        made.origin_ns = given > 0 ? given : process_start_ns();
        return made;
    }();
    return value;
}

void write_line(std::string_view name, std::int64_t started_ns, std::int64_t ended_ns) {
    const Trace& t = trace();
    char head[96];
    const int length = std::snprintf(head, sizeof head, "[startup-trace] %.3f %.3f ",
                                     static_cast<double>(started_ns - t.origin_ns) / 1e6,
                                     static_cast<double>(ended_ns - started_ns) / 1e6);
    if (length <= 0) return;
    std::string line(head, static_cast<std::size_t>(length));
    line.append(name);
    line.push_back('\n');
    // A line of the trace, as a diagnostic line: written whole under one lock, and lost when it
    // cannot be written.
    static std::mutex writing;
    const std::lock_guard lock(writing);
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

bool enabled() {
    return trace().on;
}

Step::Step(std::string_view name, std::string_view prefix) {
    if (!enabled()) return;
    name_.reserve(prefix.size() + name.size());
    name_.append(prefix).append(name);
    started_ns_ = now_ns(CLOCK_MONOTONIC);
}

Step::~Step() {
    if (enabled()) write_line(name_, started_ns_, now_ns(CLOCK_MONOTONIC));
}

Sequence::~Sequence() {
    if (running_) write_line(name_, started_ns_, now_ns(CLOCK_MONOTONIC));
}

void Sequence::next(std::string_view name) {
    if (!enabled()) return;
    const std::int64_t now = now_ns(CLOCK_MONOTONIC);
    if (running_) write_line(name_, started_ns_, now);
    name_.assign(prefix_).append(name);
    started_ns_ = now;
    running_ = true;
}

void mark(std::string_view name) {
    if (!enabled()) return;
    const std::int64_t now = now_ns(CLOCK_MONOTONIC);
    write_line(name, now, now);
}

}  // namespace tavro::startup_trace
