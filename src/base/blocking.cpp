#include "base/blocking.h"

#include <cstdio>
#include <cstdlib>

namespace tavro {
namespace {

#ifndef NDEBUG
// The calling thread's state: whether it may block, and who said it may not.
thread_local bool disallowed = false;
thread_local std::string_view disallowed_by;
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

void assert_blocking_allowed([[maybe_unused]] std::string_view what,
                             [[maybe_unused]] std::source_location where) {
#ifndef NDEBUG
    if (!disallowed) return;
    std::fprintf(stderr,
                 "[blocking] %.*s in %s (%s:%u) blocks a thread that may not block (%.*s): move it "
                 "off that thread, or allow it by name (base/blocking.h)\n",
                 static_cast<int>(what.size()), what.data(), where.function_name(),
                 where.file_name(), where.line(), static_cast<int>(disallowed_by.size()),
                 disallowed_by.data());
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
