#include "web_bundle/web_bundle.h"

#include <memory>

#include "runtime/async_runtime.h"
#include "web_bundle/bundle_state.h"
#include "web_bundle/probation.h"
#include "web_bundle/web_bundle_task.h"

namespace tavro::web_bundle {

Result<std::filesystem::path> app_data_dir(App& app, std::string_view identifier) {
    auto base = TAVRO_TRY(app.platform().known_folders().app_data_base());
    return base / identifier;
}

Status init_web_bundle(App& app, const config::ApplicationConfig& config,
                       const WebBundleStartup& startup) {
    // 1. The application data folder; its failure is the set-up's failure, before any effect.
    const auto data_dir = TAVRO_TRY(app_data_dir(app, config.identifier));
    // 2. The store's location, the baked-in version and the unpack limits.
    WebBundlePaths paths = WebBundlePaths::under(data_dir);
    // 3. The update source from the "webBundle" settings, by exact key.
    update_source::UpdateSource source = update_source::configured_update_source(config);
    // 4. The start-up reconciliation, before anyone can see the state, then what writers cut
    //    short left, whose deletion goes to the blocking pool like all store work that nobody
    //    waits for (once the App has ended, such work is dropped).
    StoreWorker worker = [weak = app.weak_from_this()](std::move_only_function<void()> job) {
        if (auto strong = weak.lock()) {
            (void)strong->runtime().blocking_pool().submit(std::move(job));  // refused: dropped
        }
    };
    remove_bundle_state_leftover(paths.root);
    std::optional<std::string> probation = reconcile_bundles_on_start(paths);
    clear_leftovers_at_start(paths, worker);
    // 5. The check lock is born free inside the state; register it.
    UpdateCheckSettings check = startup.check;
    if (check.shell_version.empty()) check.shell_version = config.version;
    if (!check.trusted_keys) {
        check.trusted_keys = [keys = trusted_bundle_keys(config)] { return keys; };
    }
    auto bundle = std::make_shared<WebBundle>(std::move(paths), std::move(source), std::move(check),
                                              std::move(worker));
    app.manage(bundle);
    // 6. The web-bundle task, with its state and the version on probation.
    if (startup.task) {
        (void)app.spawn_task(  // detached: runs until shutdown
            "web-bundle", run_web_bundle_task(app.shared_from_this(), std::move(bundle),
                                              std::move(probation), *startup.task));
    }
    return {};
}

}  // namespace tavro::web_bundle
