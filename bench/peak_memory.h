// What the benchmarks that measure memory share: a program run as a fresh process, and the peak
// resident memory a process reports of itself.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace tavro::bench {

// Runs `args` (the program looked up on PATH) with its standard output thrown away; its exit code,
// or -1.
inline int run_quietly(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The process's own peak resident memory in KiB (VmHWM: its address space's high-water mark,
// which starts afresh at exec, unlike the rusage maximum that a spawned child inherits).
inline long own_peak_kib() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(status);
    return kib;
}

// The peak resident memory, in KiB, of `args` run as a fresh process that reports it in `report`.
inline long peak_kib(const std::vector<std::string>& args, const std::filesystem::path& report) {
    if (run_quietly(args) != 0) return -1;
    std::FILE* f = std::fopen(report.c_str(), "r");
    long kib = -1;
    if (f != nullptr && std::fscanf(f, "%ld", &kib) != 1) kib = -1;
    if (f != nullptr) std::fclose(f);
    return kib;
}

}  // namespace tavro::bench
