// The setup step: the one place where the shell's managed states are registered, the process-wide
// opener installed, the web bundle started, the main window built and shown, the tray built, and
// deep links and the main window's events wired — in the order `setup_app` states.
//
// Nothing of the front end runs before it: the page starts loading when the main window is built,
// after every state is registered, so no command of the page can find a state missing.
//
// Threads: main thread, once, when the event loop has started (the assembly in app/run.h posts it
// as the loop's first task). Ownership: every state goes to the App; the step keeps nothing.
// Errors: the text of the step that failed (the identity client, a cache database that cannot be
// had even in memory, the web-bundle store, the main window's definition or its building, the
// tray); later steps do not run and nothing is rolled back — the program then ends. A
// failure of the window-state restore or of showing the window is ignored.
#pragma once

#include <memory>
#include <string_view>

#include "base/errors.h"
#include "config/application_config.h"
#include "runtime/app.h"

namespace tavro::app {

// The configuration file's name, as the missing-window error names it.
inline constexpr std::string_view kConfigFileName = "tavro.conf.json";

// "tavro.conf.json has no window labelled `main`".
[[nodiscard]] std::string missing_main_window_message();

// The setup step, in this order:
//   1. CloudService, once the start-up cloud initialisation is done;
//   2. SignInState;
//   3. the session store, and what writes of the session files cut short in an earlier run left
//      behind removed; then IdentityState with a new identity client, which is also the byte
//      bridge's identity link;
//   4. CacheStore;
//   5. PendingRoute;
//   6. SavedFiles;
//   7. the process-wide opener of external links;
//   8. the web bundle: its store reconciled, WebBundle registered, its task started;
//   9. ShellUpdate, with the updater's settings;
//   10. the shell-update task, detached;
//   11. the main window (`build_main_window`);
//   12. the tray;
//   13. deep links: the reception's later URLs routed as they come, the launch URL routed once; a
//       sign-in return leaves the reception once the sign-in has it;
//   14. last, the main window's events.
[[nodiscard]] Status setup_app(const AppHandle& app, const config::ApplicationConfig& config);

// Builds the main window, in this order:
//   1. the first definition labelled exactly "main", else the missing-window error;
//   2. its options, from a copy of it, with the application's icon;
//   3. the OS-name script, before the page's own scripts;
//   4. the navigation policy, then the download hook;
//   5. the window built, its page starting to load;
//   6. its saved state restored (a failure is ignored);
//   7. shown (a failure is ignored).
// The window, or the error that stops the setup step.
[[nodiscard]] Result<std::shared_ptr<platform::Window>> build_main_window(
    const AppHandle& app, const config::ApplicationConfig& config);

}  // namespace tavro::app
