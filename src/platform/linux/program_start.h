// The one way this process starts another program: the folder's program of a reveal, the handler
// of a link and the sign-in's browser, the program started again by a restart.
//
// fork copies the process's page tables and holds the allocator's locks while it does: every
// thread that allocates waits, the GTK thread among them (about 75 ms for each program started
// from a 160 MiB process). `start_program` uses posix_spawn, whose child borrows this process's
// memory until its exec and copies nothing. The child closes every descriptor but the standard
// three (posix_spawn_file_actions_addclosefrom_np: many of ours, the sockets of Asio and libcurl
// among them, are not close-on-exec, and a restarted program would otherwise hold the old one's
// connections open for its whole life) and starts with every signal at its default action and
// none blocked.
//
// Nothing waits for the program: one thread of this process, started with the first program,
// reaps each child when it ends, so none is left a zombie however long this process lives. A
// caller must not wait for the child itself.
//
// Any thread. Errors: "start {program}: {os text}".
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.h"

namespace tavro::platform_linux {

struct ProgramToStart {
    // A path, or a name looked up in PATH when it holds no "/".
    std::filesystem::path executable;
    // The argument vector, the name the program is given first; empty: the executable alone.
    std::vector<std::string> arguments;
    // Empty: this process's.
    std::filesystem::path working_folder;
};

// Starts the program and answers its process id once it runs (a program that cannot be run, one
// not there or not executable, is an error here, not a child that ends at once).
[[nodiscard]] Result<pid_t> start_program(const ProgramToStart& program);

// The program of an argument vector: argv[0] is the executable, looked up in PATH.
[[nodiscard]] ProgramToStart program_of(std::vector<std::string> argv,
                                        std::filesystem::path working_folder = {});

}  // namespace tavro::platform_linux
