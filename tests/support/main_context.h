// Running GLib's default main context (where GTK and GDBus hand their callbacks) from a test until
// what it waits for has happened, with a long safety net.
#pragma once

#include <glib.h>

#include <chrono>
#include <thread>

namespace tavro::testing {

// Dispatches the default main context until `done()`; false when the safety net ran out first.
template <class Condition>
bool pump_main_context_until(Condition done,
                             std::chrono::seconds deadline = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

}  // namespace tavro::testing
