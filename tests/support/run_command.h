// Runs a program from the test and waits for it: the exit status, with its standard output and
// error kept for the failure message. Or starts one and waits for it later.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace tavro::testing {

struct CommandOutcome {
    int exit_code = -1;  // -1 when it did not start or did not exit normally
    std::string output;  // standard output and error together
};

inline CommandOutcome run_command(const std::vector<std::string>& args) {
    std::string log_pattern =
        (std::filesystem::temp_directory_path() / "tavro-cmd-XXXXXX").string();
    const int log_fd = ::mkstemp(log_pattern.data());
    CommandOutcome outcome;
    if (log_fd < 0) return outcome;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    }
    ::close(log_fd);
    std::ifstream log(log_pattern, std::ios::binary);
    outcome.output.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    std::filesystem::remove(log_pattern);
    return outcome;
}

// Starts a program with the test's environment and output, without waiting for it; its process,
// or -1 when it did not start.
inline pid_t spawn_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// As above, with its standard output and error going to the file `output` (made anew), or its
// standard error to the descriptor `error` when one is given.
inline pid_t spawn_program(const std::vector<std::string>& args,
                           const std::filesystem::path& output, int error = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, error >= 0 ? error : 1, 2);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Waits for a program that `spawn_program` started; its exit code, or -1 when it did not exit
// normally. `patience` is a guard against a hang: past it the program is killed.
inline int wait_for_program(pid_t pid, std::chrono::milliseconds patience) {
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process >= 0) {
        pollfd entry{process, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(patience.count())) <= 0) ::kill(pid, SIGKILL);
        ::close(process);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tavro::testing
