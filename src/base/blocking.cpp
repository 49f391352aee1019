#include "base/blocking.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
#define TAVRO_SYMBOLIZED_STACK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define TAVRO_SYMBOLIZED_STACK 1
#endif
#endif
#ifdef TAVRO_SYMBOLIZED_STACK
#include <sanitizer/common_interface_defs.h>
#endif

namespace tavro {
namespace {

#ifndef NDEBUG
// The calling thread's state: whether it may block, and who said it may not.
thread_local bool disallowed = false;
thread_local std::string_view disallowed_by;

// How many frames above the check the failure shows: the primitive, and who called it.
constexpr int kCallerFrames = 10;

// The frames from `first` (the check's own return address) up, one line each: "[blocking]
// called from #1 ...", with function, file and line where the sanitizers' symbolizer is there (the
// debug builds the tests run), else the module and offset (`addr2line -e` reads them).
[[gnu::noinline]] void print_callers(void* first) {
    // Room for the frames below the check (this function's, the check's, and any the sanitizers'
    // own interception of backtrace() adds), which are left out.
    constexpr int kBelow = 8;
    void* frames[kCallerFrames + kBelow];
    const int count = ::backtrace(frames, kCallerFrames + kBelow);
    int from = 0;
    while (from < count && frames[from] != first) ++from;
    if (from == count) from = 0;
    for (int i = from; i < count && i < from + kCallerFrames; ++i) {
#ifdef TAVRO_SYMBOLIZED_STACK
        char text[1024];
        // A return address: the call is the instruction before it.
        __sanitizer_symbolize_pc(static_cast<char*>(frames[i]) - 1, "%f %L", text, sizeof text);
        std::fprintf(stderr, "[blocking]   called from #%d %s\n", i - from + 1, text);
#else
        std::fprintf(stderr, "[blocking]   called from #%d ", i - from + 1);
        std::fflush(stderr);
        ::backtrace_symbols_fd(&frames[i], 1, STDERR_FILENO);
#endif
    }
}
#endif

}  // namespace

std::string_view blocking_allowed_name(BlockingAllowed reason) {
    switch (reason) {
        case BlockingAllowed::StartUp:
            return "start-up";
        case BlockingAllowed::ShellUpdateApply:
            return "shell_update_apply";
    }
    return "unknown";
}

[[gnu::noinline]] void assert_blocking_allowed([[maybe_unused]] std::string_view what,
                                               [[maybe_unused]] std::source_location where) {
#ifndef NDEBUG
    if (!disallowed) return;
    std::fprintf(stderr,
                 "[blocking] %.*s in %s (%s:%u) blocks a thread that may not block (%.*s): move it "
                 "off that thread, or allow it by name (base/blocking.h)\n",
                 static_cast<int>(what.size()), what.data(), where.function_name(),
                 where.file_name(), where.line(), static_cast<int>(disallowed_by.size()),
                 disallowed_by.data());
    print_callers(__builtin_return_address(0));
    std::abort();
#endif
}

bool blocking_allowed() {
#ifndef NDEBUG
    return !disallowed;
#else
    return true;
#endif
}

#ifndef NDEBUG
ScopedDisallowBlocking::ScopedDisallowBlocking(std::string_view who)
    : previous_who_(disallowed_by.data()),
      previous_length_(disallowed_by.size()),
      previous_disallowed_(disallowed) {
    disallowed = true;
    disallowed_by = who;
}

ScopedDisallowBlocking::~ScopedDisallowBlocking() {
    disallowed = previous_disallowed_;
    disallowed_by = std::string_view(previous_who_, previous_length_);
}

ScopedAllowBlocking::ScopedAllowBlocking(BlockingAllowed) : previous_disallowed_(disallowed) {
    disallowed = false;
}

ScopedAllowBlocking::~ScopedAllowBlocking() {
    disallowed = previous_disallowed_;
}
#else
ScopedDisallowBlocking::ScopedDisallowBlocking(std::string_view) {}
ScopedDisallowBlocking::~ScopedDisallowBlocking() = default;
ScopedAllowBlocking::ScopedAllowBlocking(BlockingAllowed) {}
ScopedAllowBlocking::~ScopedAllowBlocking() = default;
#endif

}  // namespace tavro
