// The setup step: the one place where the shell's managed states are registered, the process-wide
// opener installed, the web bundle started, the main window built and shown, the tray built, and
// deep links and the main window's events wired — in that order, which setup.cpp keeps as one
// numbered list.
//
// Nothing of the front end runs before it: the page starts loading when the main window is built,
// after every state is registered, so no command of the page can find a state missing.
//
// Threads: main thread, once, when the event loop has started (the assembly in shell/run.h posts it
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

namespace tavro::shell {

// The configuration file's name, as the missing-window error names it.
inline constexpr std::string_view kConfigFileName = "tavro.conf.json";

// "tavro.conf.json has no window labelled `main`".
[[nodiscard]] std::string missing_main_window_message();

[[nodiscard]] Status setup_app(const AppHandle& app, const config::ApplicationConfig& config);

// Builds the main window from the definition labelled "main" (default icon, hooks, OS-name script),
// restores its saved state and shows it. The window, or the error that stops the setup step.
[[nodiscard]] Result<std::shared_ptr<platform::Window>> build_main_window(
    const AppHandle& app, const config::ApplicationConfig& config);

}  // namespace tavro::shell
