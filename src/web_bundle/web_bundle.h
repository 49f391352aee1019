// `WebBundle`, the one managed state of the web-bundle feature, and its set-up.
//
// `WebBundle` holds only fixed facts: where the store lives and the unpack limits (`paths`), where
// and on which channel updates are published (`source`, update_source/update_source.h), and the
// lock that keeps two update checks apart (`check_lock`). Everything that changes at run time
// lives in the store's files and is read afresh by each user (bundle_store.h, bundle_state.h).
//
// Ownership: `init_web_bundle` builds it once per process and registers it with the App's managed
// states, which own it for the life of the process; every user holds it by shared_ptr. `paths`,
// `source` and `check` never change after construction, so any thread reads them without a lock.
// `check_lock` is taken only by the update check, for its whole run; `store_gate` keeps the
// watchdog, the boot confirmation and an install apart (store_gate.h).
//
// Errors: `init_web_bundle` fails only when the application data folder cannot be resolved, with
// the platform's text unchanged. Nothing else fails.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/time.h"
#include "base/url.h"
#include "config/application_config.h"
#include "runtime/app.h"
#include "runtime/async_mutex.h"
#include "update_source/bundle_fetcher.h"
#include "update_source/update_source.h"
#include "web_bundle/manifest.h"
#include "web_bundle/store_gate.h"
#include "web_bundle/web_bundle_paths.h"

namespace tavro::web_bundle {

// The platform name a bundle manifest names for this build of the shell.
inline constexpr std::string_view kBundlePlatform = "linux";

// What an update check works with besides the store and the source. Fixed at set-up.
struct UpdateCheckSettings {
    // Builds the HTTP client of one check. Without one every check ends at once with "network: no
    // HTTP client", recording nothing.
    update_source::BundleFetcherFactory make_fetcher{};
    // The keys whose signatures on a manifest are trusted; asked afresh at every check.
    // `init_web_bundle` gives it the configuration's (trusted_bundle_keys) when empty.
    std::function<std::vector<std::string>()> trusted_keys{};
    // The shell's own version ("0.1.13"); `init_web_bundle` fills it from the configuration when
    // empty.
    std::string shell_version{};
    std::string platform{kBundlePlatform};
    std::function<Timestamp()> clock = now_utc;
};

class WebBundle {
public:
    WebBundle(WebBundlePaths paths_in, update_source::UpdateSource source_in,
              UpdateCheckSettings check_in = {}, StoreWorker worker_in = {})
        : paths(std::move(paths_in)),
          source(std::move(source_in)),
          check(std::move(check_in)),
          worker(std::move(worker_in)) {}
    WebBundle(const WebBundle&) = delete;
    WebBundle& operator=(const WebBundle&) = delete;

    const WebBundlePaths paths;
    const update_source::UpdateSource source;
    const UpdateCheckSettings check;
    // Runs the store work a command hands off without waiting for it (the confirmation's flush).
    const StoreWorker worker;
    // Serialises update checks; holds no data.
    AsyncMutex check_lock;
    // Keeps the watchdog, the boot confirmation and a running install from undoing each other.
    StoreGate store_gate;
};

// The application data folder: the platform's roaming application-data base joined with the
// application's identifier. The platform's error is passed on unchanged.
[[nodiscard]] Result<std::filesystem::path> app_data_dir(App& app, std::string_view identifier);

// When the web-bundle task (web_bundle_task.h) runs its steps.
struct TaskSchedule {
    std::chrono::steady_clock::duration boot_window = std::chrono::seconds(10);
    std::chrono::steady_clock::duration first_delay = std::chrono::seconds(5);
    std::chrono::steady_clock::duration check_interval = update_source::kCheckInterval;
};

// What the setup step gives `init_web_bundle` besides the configuration.
struct WebBundleStartup {
    // Given to `WebBundle` as its `check`.
    UpdateCheckSettings check{};
    // The web-bundle task's schedule; without one no task starts (a test that runs checks itself).
    std::optional<TaskSchedule> task = TaskSchedule{};
};

// Builds and registers `WebBundle` and starts its task, in this order:
//   1. the application data folder;
//   2. under it, the store's location, with the baked-in version and the unpack limits;
//   3. the update source from the "webBundle" settings (`update_source::configured_update_source`);
//   4. the temporary of a bundle-state save cut short removed, then the start-up reconciliation
//      (probation.h), which gives the version on probation, then the leftovers of writers cut
//      short cleared (their deletion handed to the blocking pool); nobody sees the store yet;
//   5. `WebBundle` registered, its check lock free (the shell version and the trusted keys from the
//      configuration when `startup.check` names none), its store worker the App's blocking pool;
//   6. the web-bundle task (`run_web_bundle_task`) started with that `WebBundle` and the version on
//      probation, detached: it runs for the life of the process and the runtime ends it.
// Main thread, once, inside the setup step, before the first window: the reconciliation decides
// which bundle the first page loads. Fails only at step 1; then nothing is registered, no task
// starts and no file or folder is touched.
[[nodiscard]] Status init_web_bundle(App& app, const config::ApplicationConfig& config,
                                     const WebBundleStartup& startup = {});

}  // namespace tavro::web_bundle
