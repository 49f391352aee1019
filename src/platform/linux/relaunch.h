// Starting the program again: the restart that activates a pending web bundle ends the running
// process and starts the same executable with the same arguments.
//
// `own_executable` reads /proc/self/exe once, at start-up, so that a later replacement of the file
// (a self-update renames a new executable over it) still leads to the path, not to the old file.
// `start_detached` starts a program without waiting for it, through the one starter
// (program_start.h): the new process inherits the environment and the standard three descriptors,
// none of this one's sockets or files, and it outlives this one.
//
// Any thread. Errors are "context: cause" with the system's text.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "base/errors.h"

namespace tavro::platform_linux {

[[nodiscard]] Result<std::filesystem::path> own_executable();

// The file the program was installed as, which a restart starts and a self-update replaces: the
// AppImage that `$APPIMAGE` names (an absolute path of a regular file) when the program runs from
// one, that is when its own executable lies inside the AppImage's mount `$APPDIR` (a mount that
// goes away with it); else `own_executable()`.
[[nodiscard]] Result<std::filesystem::path> installed_executable();

// Starts `executable` with `args` as its argument vector (args[0] included).
[[nodiscard]] Status start_detached(const std::filesystem::path& executable,
                                    std::span<const std::string> args);

}  // namespace tavro::platform_linux
