#include "app/setup.h"

#include <string>
#include <utility>
#include <vector>

#include "base/startup_trace.h"
#include "cloud/cloud_service.h"
#include "cloud/identity_link.h"
#include "identity/cache/cache_store.h"
#include "identity/http/identity_client.h"
#include "identity/session_files/sealed_file.h"
#include "identity/session_files/session_key.h"
#include "identity/sign_in/sign_in_state.h"
#include "platform/linux/relaunch.h"
#include "shell/deep_link.h"
#include "shell/downloads/downloads.h"
#include "shell/downloads/saved_files.h"
#include "shell/pending_route.h"
#include "shell/shell_nav.h"
#include "shell/tray.h"
#include "shell/window_state.h"
#include "shell/windows.h"
#include "shell_update/shell_update.h"
#include "web_bundle/http_bundle_fetcher.h"
#include "web_bundle/web_bundle.h"

namespace tavro::app {

namespace {

// For step 8 of `setup_app`, what the web bundle's update checks use: the shared HTTP client. A
// test build (one whose program a WebDriver session may drive) also trusts the development key of
// tests/data/updater, with which the end-to-end tests sign the bundles they publish; a product
// build trusts only the publisher's key.
web_bundle::UpdateCheckSettings update_check_settings(const config::ApplicationConfig& config) {
    web_bundle::UpdateCheckSettings check{.make_fetcher =
                                              web_bundle::http_bundle_fetcher_factory()};
#ifdef TAVRO_TEST_UPDATE_KEY
    std::vector<std::string> keys = web_bundle::trusted_bundle_keys(config);
    keys.emplace_back(TAVRO_TEST_UPDATE_KEY);
    check.trusted_keys = [keys = std::move(keys)] { return keys; };
#else
    (void)config;  // the configuration's keys are the default `init_web_bundle` gives
#endif
    return check;
}

}  // namespace

std::string missing_main_window_message() {
    return std::string(kConfigFileName) + " has no window labelled `" +
           std::string(shell::kMainWindowLabel) + "`";
}

Result<std::shared_ptr<platform::Window>> build_main_window(
    const AppHandle& app, const config::ApplicationConfig& config) {
    // 1. The first definition labelled exactly "main".
    const config::WindowDefinition* definition = config.find_window(shell::kMainWindowLabel);
    if (definition == nullptr) return fail(missing_main_window_message());
    // 2. Options from a copy of it, with the application's icon; the configuration itself
    //    never changes.
    platform::WindowOptions options =
        TAVRO_TRY(shell::window_options_from_definition(config::WindowDefinition(*definition)));
    shell::give_default_icon(*app, options);
    // 3. The OS name for the page, before its own scripts run.
    options.initialization_scripts.push_back(shell::os_name_script(app->platform().os_name()));
    // 4. The navigation policy, then the download hook (the main window's only).
    shell::attach_navigation_hooks(options.hooks);
    shell::attach_download_hook(app, options.hooks);
    // 5. Build it; the page starts loading now.
    const auto min_size = options.min_size;
    auto window = TAVRO_TRY(app->create_window(std::move(options)));
    // 6. Its saved size, position and maximized state; without them it keeps its defined ones.
    if (auto states = app->try_state<shell::WindowStates>()) {
        (void)states->restore(*window, min_size);  // else its defined ones
    }
    // 7. Show it; a failure is not fatal.
    (void)window->show();  // not fatal
    return window;
}

Status setup_app(const AppHandle& app, const config::ApplicationConfig& config) {
    startup_trace::Sequence trace("setup: ");
    trace.next("cloud");
    // 1. CloudService, after blocking on the start-up cloud initialisation, so that no command
    //    sees it before cloud mode is set up; a failure is one line on standard error.
    auto cloud = std::make_shared<cloud::CloudService>();
    cloud::startup_cloud_init(app->runtime(), *cloud);
    app->manage(std::move(cloud));
    trace.next("sign-in state");
    // 2. SignInState, both slots empty; an accepted browser return brings the main window forward.
    identity::SignInSettings sign_in = identity::default_sign_in_settings();
    sign_in.show_main_window = [](App& app) { shell::show_main_window(app); };
    app->manage(std::make_shared<identity::SignInState>(std::move(sign_in)));
    trace.next("identity");
    // 3. The session store (the identifier that names the session files' folder), then
    //    IdentityState with a new identity client, which the byte bridge also reaches as its
    //    identity link; a client that cannot be made stops the setup step.
    app->manage(std::make_shared<identity::SessionStore>(config.identifier));
    //    What writes of the session files cut short in an earlier run left goes first.
    identity::remove_session_leftovers(*app);
    auto identity_state = TAVRO_TRY(identity::IdentityState::create());
    app->manage(identity_state);
    app->manage<cloud::IdentityLink>(identity_state);
    trace.next("cache");
    // 4. CacheStore: "cache.db" in the application data folder, else a database in memory.
    auto cache =
        TAVRO_TRY(identity::CacheStore::open([&app]() { return identity::app_data_dir(*app); }));
    app->manage(std::move(cache));
    trace.next("pending route");
    // 5. PendingRoute, empty.
    app->manage(std::make_shared<shell::PendingRoute>());
    trace.next("saved files");
    // 6. SavedFiles, empty.
    app->manage(std::make_shared<shell::SavedFiles>());
    trace.next("opener");
    // 7. The process-wide opener of external links.
    shell::install_global_opener(app);
    trace.next("web bundle");
    // 8. The web bundle: reconciles the store, registers WebBundle and starts its task, whose
    //    update checks fetch through the shared HTTP client.
    TAVRO_TRY(web_bundle::init_web_bundle(*app, config, {.check = update_check_settings(config)}));
    trace.next("shell update");
    // 9. ShellUpdate, empty, with the updater's settings; an update replaces the file a restart
    //    starts.
    shell_update::UpdaterSettings updater = shell_update::updater_settings(config);
#ifdef TAVRO_TEST_UPDATE_KEY
    //    A test build also trusts the development key with the builds it is offered (as above).
    updater.also_trusted_keys.emplace_back(TAVRO_TEST_UPDATE_KEY);
#endif
    //    It is found now, while /proc/self/exe still names the file and not "… (deleted)".
    updater.install_target = [target = platform_linux::installed_executable()] { return target; };
    //    A downloaded installer's file goes in the application data folder, on disk.
    updater.download_folder = [weak = WeakAppHandle(app),
                               identifier = config.identifier]() -> Result<std::filesystem::path> {
        auto strong = weak.lock();
        if (strong == nullptr) return fail("the application has ended");
        return web_bundle::app_data_dir(*strong, identifier);
    };
    app->manage(std::make_shared<shell_update::ShellUpdate>(std::move(updater)));
    trace.next("shell update task");
    // 10. The shell-update task, detached.
    shell_update::start_shell_update_task(app);
    trace.next("main window");
    // 11. The main window.
    auto window = TAVRO_TRY(build_main_window(app, config));
    trace.next("tray");
    // 12. The tray; its error stops the setup step.
    TAVRO_TRY(shell::build_tray(app));
    trace.next("deep links");
    // 13. Deep links: routing takes what the reception hears, the launch URL once.
    shell::start_deep_link_routing(app);
    trace.next("main window events");
    // 14. Last, the main window's events: a close hides it, focus ends an attention request.
    shell::attach_main_window_events(app, window);
    return {};
}

}  // namespace tavro::app
