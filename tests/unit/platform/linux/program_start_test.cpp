// Starting a program without a copy of this process: the child gets none of the descriptors this
// process holds open (close-on-exec or not), no blocked or ignored signal, the working folder
// asked for, and is reaped when it ends; a program that is not there is the system's error.
#include "platform/linux/program_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tavro::platform_linux {
namespace {

std::atomic<int> g_forks{0};

void count_fork() {
    g_forks.fetch_add(1);
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits for `path` to appear (a file its writer renames into place whole); false after a minute,
// a safety net only.
bool wait_for_file(const std::filesystem::path& path) {
    for (int i = 0; i < 6000 && !std::filesystem::exists(path); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::filesystem::exists(path);
}

// A process that has ended and been reaped is gone from /proc; a zombie is still there.
bool wait_until_gone(pid_t pid) {
    const std::filesystem::path entry = "/proc/" + std::to_string(pid);
    for (int i = 0; i < 6000 && std::filesystem::exists(entry); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !std::filesystem::exists(entry);
}

TEST(StartProgram, TheChildGetsNothingOfThisProcessButItsEnvironment) {
    ASSERT_EQ(::pthread_atfork(&count_fork, nullptr, nullptr), 0);
    testing::TempDir folder;
    // Descriptors of this process, one of them not close-on-exec, as Asio's sockets are not.
    constexpr int kInherited = 100, kClosedOnExec = 101;
    const int null = ::open("/dev/null", O_RDONLY);
    ASSERT_EQ(::dup2(null, kInherited), kInherited);
    ASSERT_EQ(::dup3(null, kClosedOnExec, O_CLOEXEC), kClosedOnExec);
    ::close(null);
    // A signal blocked and one ignored here.
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    struct sigaction ignore {
    }, former{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &former), 0);

    const std::string script =
        "for fd in 100 101; do [ -e /proc/$$/fd/$fd ] && echo \"fd $fd\"; done > report;"
        // The shell's masks read by its own builtins: a command it starts would read them while
        // the shell, which blocks every signal around a vfork of its own, may not yet have
        // restored them.
        " while read -r line; do case $line in SigBlk*|SigIgn*) echo \"$line\";; esac;"
        " done < /proc/$$/status >> report; pwd -P >> report; mv report done";
    const auto started = start_program(program_of({"sh", "-c", script}, folder.path()));

    ::sigaction(SIGPIPE, &former, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(kInherited);
    ::close(kClosedOnExec);
    ASSERT_TRUE(started.has_value()) << started.error();
    const auto done = folder.path() / "done";
    ASSERT_TRUE(wait_for_file(done));
    // Nothing waits for it here: this process reaps it once it has ended.
    EXPECT_TRUE(wait_until_gone(*started)) << "the program that ended was left a zombie";
    // The masks of the shell, in hexadecimal: bit n - 1 for signal n.
    std::istringstream lines(read_all(done));
    std::string blocked_line, ignored_line, working_folder;
    std::getline(lines, blocked_line);
    std::getline(lines, ignored_line);
    std::getline(lines, working_folder);
    ASSERT_TRUE(blocked_line.starts_with("SigBlk:\t") && ignored_line.starts_with("SigIgn:\t"))
        << read_all(done);
    const auto mask = [](const std::string& line) {
        return std::stoull(line.substr(8), nullptr, 16);
    };
    EXPECT_EQ(mask(blocked_line) & (1ULL << (SIGUSR1 - 1)), 0u) << blocked_line;
    EXPECT_EQ(mask(ignored_line) & (1ULL << (SIGPIPE - 1)), 0u) << ignored_line;
    EXPECT_EQ(working_folder, std::filesystem::canonical(folder.path()).string());
    EXPECT_EQ(g_forks.load(), 0) << "this process was copied";
}

// Programs that end in another order than they were started, one of them while others are still
// being started, and one that lives on: each is reaped once it ends, none is left a zombie.
TEST(StartProgram, EveryProgramIsReapedWhenItEnds) {
    testing::TempDir folder;
    const auto go = folder.path() / "go";
    const auto stays = start_program(
        program_of({"sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.05; done", go.string()}));
    ASSERT_TRUE(stays.has_value()) << stays.error();
    std::vector<pid_t> started;
    for (int i = 0; i < 16; ++i) {
        const std::string pause = i % 2 == 0 ? "0" : "0.2";
        auto pid = start_program(program_of({"sleep", pause}));
        ASSERT_TRUE(pid.has_value()) << pid.error();
        started.push_back(*pid);
    }
    for (const pid_t pid : started) EXPECT_TRUE(wait_until_gone(pid)) << pid << " is a zombie";
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(*stays)));
    std::ofstream(go) << "";
    EXPECT_TRUE(wait_until_gone(*stays));
}

TEST(StartProgram, AProgramThatIsNotThereIsTheSystemsError) {
    const auto started = start_program(program_of({"tavro-no-such-program"}));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "start tavro-no-such-program: No such file or directory");
    EXPECT_FALSE(start_program(program_of({})).has_value());
}

}  // namespace
}  // namespace tavro::platform_linux
