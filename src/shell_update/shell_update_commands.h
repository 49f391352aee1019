// The shell-update commands of the front end, both on the main thread:
//   - shell_update_status: the stored `ShellUpdateStatus`, or null (also when its lock is
//     poisoned); never an error;
//   - shell_update_apply: false when no update is stored (status empty or poisoned, or nothing
//     downloaded); "poisoned lock: another task failed inside" when the download's lock is
//     poisoned; otherwise, holding that lock, the installer's executable (installer.h) replaces the
//     installed program (`UpdaterSettings::install_target`) and the program restarts into it
//     (App::restart: the loop ends, the exit handling saves the window state, the single-instance
//     guard is released, the new program starts with the same arguments, this one exits 0). The
//     answer is then true, though the page may not hear it before the process ends. Any failure
//     before the restart is answered with its text and changes nothing: the update stays ready,
//     and a later call tries again.
#pragma once

#include "commands/product_router.h"

namespace tavro::shell_update {

void register_shell_update_commands(commands::ProductRouter& router);

}  // namespace tavro::shell_update
