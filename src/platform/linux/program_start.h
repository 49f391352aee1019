// Starting a program of the desktop (a file manager, the folder's program) from this large,
// many-threaded process without copying it.
//
// fork copies the process's page tables and holds the allocator's locks while it does: every
// thread that allocates waits, the GTK thread among them (about 75 ms for each program started
// from a 160 MiB process). `start_program` uses posix_spawn, whose child borrows this process's
// memory until its exec and copies nothing. The child closes every descriptor but the standard
// three (posix_spawn_file_actions_addclosefrom_np: many of ours, the sockets of Asio and libcurl
// among them, are not close-on-exec) and starts with every signal at its default action and none
// blocked.
//
// Any thread. The caller reaps the child (it is not waited for here). Errors: "start {program}:
// {os text}".
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>

#include "base/errors.h"

namespace tavro::platform_linux {

// Starts `argv` (argv[0] is looked up in PATH when it holds no "/"), in `working_folder` when it
// is not empty. Answers the child's process id.
[[nodiscard]] Result<pid_t> start_program(std::span<const std::string> argv,
                                          const std::filesystem::path& working_folder = {});

}  // namespace tavro::platform_linux
