// The web-bundle task: the boot watchdog once, shortly after start, then the periodic update check
// for as long as the process runs.
//
// `run_web_bundle_task`, in this order:
//   1. the managed `WebBundle` is looked up and kept for every later step;
//   2. when a version was on probation at start: after the boot window (10 s) the watchdog step
//      runs (probation.h); when it rolled a version back, "[web-bundle] {version} did not boot;
//      reverted" goes to standard error and the "main" webview, if there is one, is asked to reload
//      (on the main thread; its answer is not awaited);
//   3. after the first delay (5 s from the end of step 2, or from the start);
//   4. for ever: one update check (update_check.h), whose result is not looked at, then the check
//      interval (21,600 s) from the end of that check.
// Waits run on the runtime's timers (no thread sleeps) and drift by the time each check takes. No
// failure ends the task or changes its schedule; it ends only when the runtime goes.
//
// `standard_web_bundle_startup` gives what the setup step hands `init_web_bundle`: the start-up
// reconciliation (after the temporary of a bundle-state save cut short is removed), and the start
// of this task as a detached task on the App's runtime.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "runtime/app.h"
#include "runtime/awaitable.h"
#include "web_bundle/web_bundle.h"

namespace tavro::web_bundle {

inline constexpr std::string_view kMainWebviewLabel = "main";

struct TaskSchedule {
    std::chrono::steady_clock::duration boot_window = std::chrono::seconds(10);
    std::chrono::steady_clock::duration first_delay = std::chrono::seconds(5);
    std::chrono::steady_clock::duration check_interval = std::chrono::seconds(21'600);
};

[[nodiscard]] Awaitable<void> run_web_bundle_task(AppHandle app,
                                                  std::optional<std::string> probation,
                                                  TaskSchedule schedule = {});

// The reconciliation and this task, with `check` for the `WebBundle` and `schedule` for the task.
[[nodiscard]] WebBundleStartup standard_web_bundle_startup(UpdateCheckSettings check = {},
                                                           TaskSchedule schedule = {});

}  // namespace tavro::web_bundle
