#include "platform/linux/program_start.h"

#include <spawn.h>

#include <csignal>
#include <vector>

#include "base/files.h"

extern char** environ;

namespace tavro::platform_linux {
namespace {

// The spawn's file actions and attributes, destroyed with it.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};

    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<pid_t> start_program(std::span<const std::string> argv,
                            const std::filesystem::path& working_folder) {
    if (argv.empty() || argv.front().empty()) return fail("start: no program");
    const std::string& program = argv.front();
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    SpawnSetup setup;
    int error = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (error == 0 && !working_folder.empty()) {
        error = ::posix_spawn_file_actions_addchdir_np(&setup.actions, working_folder.c_str());
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (error == 0) error = ::posix_spawnattr_setsigmask(&setup.attributes, &none);
    if (error == 0) error = ::posix_spawnattr_setsigdefault(&setup.attributes, &all);
    if (error == 0) {
        error = ::posix_spawnattr_setflags(
            &setup.attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    }
    pid_t pid = 0;
    if (error == 0) {
        error = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes,
                               args.data(), environ);
    }
    if (error != 0) return fail(files::os_failure("start " + program, error));
    return pid;
}

}  // namespace tavro::platform_linux
