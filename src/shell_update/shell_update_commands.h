// The shell-update commands of the front end, both on the main thread:
//   - shell_update_status: the stored `ShellUpdateStatus`, or null (also when its lock is
//     poisoned); never an error;
//   - shell_update_apply: false when no update is stored (status empty or poisoned, or nothing
//     downloaded); "poisoned lock: another task failed inside" when the download's lock is
//     poisoned; otherwise, holding that lock, the installer's program (installer.h) replaces the
//     installed program (`UpdaterSettings::install_target`) and the program restarts into it
//     (App::restart: the new program is started with the same arguments and waits for the
//     single-instance guard, the loop ends, the exit handling saves the window state, the guard is
//     let go, this process exits 0). The process ends before any answer is sent. Any failure is
//     answered with its text and leaves this program running: a failure to install changes
//     nothing, and a new program that cannot be started stays in place; either way the update
//     stays ready, and a later call tries again.
#pragma once

#include "commands/product_router.h"

namespace tavro::shell_update {

void register_shell_update_commands(commands::ProductRouter& router);

}  // namespace tavro::shell_update
