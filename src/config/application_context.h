// The start-up context: everything the shell knows about itself before it starts, gathered once per
// process into one record that is handed to the runtime when the application is built.
//
// `generated_context` builds it from the compiled-in configuration (embedded_config.h) and the
// command table: the application configuration, the package identity, the default window icon
// decoded from its PNG, and the command authority made of the permission manifests and the resolved
// window capabilities. It runs on the context thread (context_thread.h); the finished record is
// moved to the main thread and only read from then on, by any thread.
//
// Errors: a build fails only when the compiled-in files are wrong (a test builds the real context,
// so a shipped program never does); the message names the file and the cause.
#pragma once

#include <span>

#include "base/errors.h"
#include "base/rgba_image.h"
#include "commands/command_table.h"
#include "config/application_config.h"
#include "config/command_authority.h"
#include "config/embedded_config.h"
#include "config/package_info.h"

namespace tavro::config {

struct ApplicationContext {
    ApplicationConfig config;
    PackageInfo package_info;
    // The icon every window of the application carries (and the tray's picture): 32 x 32 RGBA.
    RgbaImage window_icon;
    CommandAuthority authority;
};

// The context of this program: the embedded files and the command table.
[[nodiscard]] Result<ApplicationContext> generated_context();

// The same from given files and commands, so that a test can build a context from its own. Built in
// four steps, the first failure naming its file:
//   1. the application configuration and the package identity;
//   2. the permission manifests: the application's own, then the framework's;
//   3. the capabilities, resolved into the per-window grants;
//   4. the default window icon, decoded once here so that no window build can fail on it.
[[nodiscard]] Result<ApplicationContext> build_context(const EmbeddedConfig& files,
                                                       std::span<const CommandRow> commands);

}  // namespace tavro::config
