#include "platform/linux/program_start.h"

#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>
#include <utility>

#include "base/blocking.h"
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

// Reaps the children it is given, each when it ends, on one thread of its own that sleeps in
// poll() on their pidfds. Never destroyed: its thread may be waiting while the process exits.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* const reaper = new Reaper();
        return *reaper;
    }

    void add(pid_t pid) {
        // Through syscall(): glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0 || wake_ < 0) {
            // No pidfd (a kernel older than 5.3) or no thread: a thread of its own waits for it.
            if (pidfd >= 0) ::close(pidfd);
            std::thread([pid] { wait_for(pid); }).detach();
            return;
        }
        {
            std::lock_guard lock(mutex_);
            added_.push_back({pidfd, pid});
        }
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof(one));
    }

private:
    struct Child {
        int pidfd;
        pid_t pid;
    };

    Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (wake_ < 0) return;
        try {
            std::thread([this] { run(); }).detach();
        } catch (const std::system_error&) {
            ::close(wake_);
            wake_ = -1;
        }
    }

    static void wait_for(pid_t pid) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    [[noreturn]] void run() {
        std::vector<Child> children;
        std::vector<pollfd> polled;
        for (;;) {
            polled.assign(1, pollfd{wake_, POLLIN, 0});
            for (const Child& child : children) polled.push_back({child.pidfd, POLLIN, 0});
            if (::poll(polled.data(), polled.size(), -1) < 0) continue;
            if (polled[0].revents != 0) {
                std::uint64_t count = 0;
                (void)!::read(wake_, &count, sizeof(count));
                std::lock_guard lock(mutex_);
                for (Child& child : added_) children.push_back(child);
                added_.clear();
            }
            // A pidfd is readable once its process has ended; the polled entries follow the
            // children they were made from, one place later.
            std::vector<Child> living;
            for (std::size_t i = 0; i < children.size(); ++i) {
                const bool ended = i + 1 < polled.size() && polled[i + 1].revents != 0;
                if (!ended) {
                    living.push_back(children[i]);
                    continue;
                }
                // Someone else may have reaped it (ECHILD): it is gone either way.
                while (::waitpid(children[i].pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
                }
                ::close(children[i].pidfd);
            }
            children = std::move(living);
        }
    }

    int wake_;
    std::mutex mutex_;
    std::vector<Child> added_;
};

}  // namespace

ProgramToStart program_of(std::vector<std::string> argv, std::filesystem::path working_folder) {
    ProgramToStart program;
    if (!argv.empty()) program.executable = argv.front();
    program.arguments = std::move(argv);
    program.working_folder = std::move(working_folder);
    return program;
}

Result<pid_t> start_program(const ProgramToStart& program) {
    const ScopedBlockingCall blocking("start a program");
    const std::string executable = program.executable.string();
    if (executable.empty()) return fail("start: no program");
    std::vector<char*> args;
    args.reserve(program.arguments.size() + 2);
    for (const std::string& arg : program.arguments) args.push_back(const_cast<char*>(arg.c_str()));
    // A program is always given a name first.
    if (args.empty()) args.push_back(const_cast<char*>(executable.c_str()));
    args.push_back(nullptr);

    SpawnSetup setup;
    int error = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (error == 0 && !program.working_folder.empty()) {
        error =
            ::posix_spawn_file_actions_addchdir_np(&setup.actions, program.working_folder.c_str());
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
        error = ::posix_spawnp(&pid, executable.c_str(), &setup.actions, &setup.attributes,
                               args.data(), environ);
    }
    if (error != 0) return fail(files::os_failure("start " + executable, error));
    Reaper::instance().add(pid);
    return pid;
}

}  // namespace tavro::platform_linux
