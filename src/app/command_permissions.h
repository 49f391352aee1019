// Puts the resolved command authority in front of the command road: every page call is checked
// against the calling window's label, the webview's label and the page's origin before the
// dispatcher (or any plugin) sees it.
//
// Thread rules: `install_permission_check` on the main thread, before the first window; the check
// it installs is a pure read of the immutable authority and runs wherever the App delivers calls.
// Errors: a refused call is answered "Command {} not allowed by ACL" with the name as called.
#pragma once

#include <memory>

#include "config/command_authority.h"
#include "runtime/app.h"

namespace tavro::app {

void install_permission_check(App& app, std::shared_ptr<const config::CommandAuthority> authority);

}  // namespace tavro::app
