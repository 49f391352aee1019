// The web-bundle task: the boot watchdog once, shortly after start, then the periodic update check
// for as long as the process runs.
//
// `run_web_bundle_task`, with the `WebBundle` that `init_web_bundle` (web_bundle.h) registered and
// starts it with, in this order:
//   1. when a version was on probation at start: after the boot window (10 s) the watchdog step
//      runs (probation.h); when it rolled a version back, "[web-bundle] {version} did not boot;
//      reverted" goes to standard error and the "main" webview, if there is one, is asked to reload
//      (on the main thread; its answer is not awaited);
//   2. after the first delay (5 s from the end of step 1, or from the start);
//   3. for ever: one update check (update_check.h), whose result is not looked at, then the check
//      interval (`update_source::kCheckInterval`) from the end of that check.
// Waits run on the runtime's timers (no thread sleeps) and drift by the time each check takes; the
// store's files are read and written through `run_blocking`. No failure ends the task or changes
// its schedule; it ends only when the runtime goes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "runtime/app.h"
#include "runtime/awaitable.h"
#include "web_bundle/web_bundle.h"

namespace tavro::web_bundle {

inline constexpr std::string_view kMainWebviewLabel = "main";

[[nodiscard]] Awaitable<void> run_web_bundle_task(AppHandle app, std::shared_ptr<WebBundle> bundle,
                                                  std::optional<std::string> probation,
                                                  TaskSchedule schedule = {});

}  // namespace tavro::web_bundle
