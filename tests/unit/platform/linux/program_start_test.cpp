// Starting a program without a copy of this process: the child gets none of the descriptors this
// process holds open (close-on-exec or not), no blocked or ignored signal, the working folder
// asked for; a program that is not there is the system's error.
#include "platform/linux/program_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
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

int wait_for_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

TEST(StartProgram, TheChildGetsNothingOfThisProcessButItsEnvironment) {
    ASSERT_EQ(::pthread_atfork(&count_fork, nullptr, nullptr), 0);
    testing::TempDir folder;
    const auto report = folder.path() / "report";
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
        " grep -E '^(SigBlk|SigIgn)' /proc/$$/status >> report; pwd -P >> report";
    const auto started = start_program(std::vector<std::string>{"sh", "-c", script}, folder.path());

    ::sigaction(SIGPIPE, &former, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(kInherited);
    ::close(kClosedOnExec);
    ASSERT_TRUE(started.has_value()) << started.error();
    const int status = wait_for_exit(*started);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The masks of the shell, in hexadecimal: bit n - 1 for signal n.
    std::istringstream lines(read_all(report));
    std::string blocked_line, ignored_line, working_folder;
    std::getline(lines, blocked_line);
    std::getline(lines, ignored_line);
    std::getline(lines, working_folder);
    ASSERT_TRUE(blocked_line.starts_with("SigBlk:\t") && ignored_line.starts_with("SigIgn:\t"))
        << read_all(report);
    const auto mask = [](const std::string& line) {
        return std::stoull(line.substr(8), nullptr, 16);
    };
    EXPECT_EQ(mask(blocked_line) & (1ULL << (SIGUSR1 - 1)), 0u) << blocked_line;
    EXPECT_EQ(mask(ignored_line) & (1ULL << (SIGPIPE - 1)), 0u) << ignored_line;
    EXPECT_EQ(working_folder, std::filesystem::canonical(folder.path()).string());
    EXPECT_EQ(g_forks.load(), 0) << "this process was copied";
}

TEST(StartProgram, AProgramThatIsNotThereIsTheSystemsError) {
    const auto started = start_program(std::vector<std::string>{"tavro-no-such-program"});
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "start tavro-no-such-program: No such file or directory");
    EXPECT_FALSE(start_program(std::vector<std::string>{}).has_value());
}

}  // namespace
}  // namespace tavro::platform_linux
