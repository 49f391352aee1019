#include "web_bundle/web_bundle_task.h"

#include <utility>

#include "base/diagnostics.h"
#include "runtime/async_runtime.h"
#include "web_bundle/probation.h"
#include "web_bundle/update_check.h"

namespace tavro::web_bundle {

namespace {

// The reload at the end of step 1 of `run_web_bundle_task`: the front end is fetched again from
// the bundle that is active now.
void reload_main_webview(App& app) {
    app.post_to_main([weak = app.weak_from_this()] {
        auto strong = weak.lock();
        if (strong == nullptr) return;
        if (auto window = strong->window(kMainWebviewLabel)) {
            (void)window->webview().reload();  // the old page stays
        }
    });
}

}  // namespace

Awaitable<void> run_web_bundle_task(AppHandle app, std::shared_ptr<WebBundle> bundle,
                                    std::optional<std::string> probation, TaskSchedule schedule) {
    // 1.
    if (probation) {
        co_await sleep_for(schedule.boot_window);
        auto watchdog = [bundle] {
            return check_boot_probation(bundle->paths, bundle->store_gate);
        };
        const std::optional<std::string> rolled_back = co_await run_blocking(std::move(watchdog));
        if (rolled_back) {
            diag_line(DiagTag::WebBundle, *rolled_back + " did not boot; reverted");
            reload_main_webview(*app);
        }
    }
    // 2.
    co_await sleep_for(schedule.first_delay);
    // 3.
    for (;;) {
        const CheckResult ignored = co_await run_web_bundle_check(app, bundle);
        (void)ignored;  // on record in the state
        co_await sleep_for(schedule.check_interval);
    }
}

}  // namespace tavro::web_bundle
