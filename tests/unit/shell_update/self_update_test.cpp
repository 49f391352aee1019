// A real program updates itself in place through shell_update_apply: its file is replaced by the
// new version, which starts with the same arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/linux/relaunch.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A whole file in one read: the program is tens of megabytes.
std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

TEST(SelfUpdate, TheNewVersionReplacesTheProgramAndStartsWithTheSameArguments) {
    tavro::testing::TempDir dir;
    const fs::path program = dir.path() / "tavro";
    fs::copy_file(SELF_UPDATE_PROGRAM, program);
    ::chmod(program.c_str(), 0755);
    const std::string new_version = read_whole(program) + "\nTAVRO-TEST-VERSION:0.1.14\n";
    const fs::path installer = dir.path() / "installer.bin";
    tavro::testing::write_file(installer, new_version);
    const fs::path log = dir.path() / "log.txt";

    const std::vector<std::string> args{program.string(), log.string(), installer.string(),
                                        "two words", ""};
    ASSERT_TRUE(tavro::platform_linux::start_detached(program, args));
    const std::string tail = "|" + log.string() + "|" + installer.string() + "|two words|\n";
    const std::string expected = "0.1.13" + tail + "0.1.14" + tail;
    // Two starts of a program of tens of megabytes and a copy of it between them: seconds on a busy
    // machine. The limit only ends a test whose update hangs.
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (tavro::testing::read_file(log) != expected &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(50ms);
    }
    const std::string written = tavro::testing::read_file(log);
    EXPECT_EQ(written.substr(0, 4096), expected);
    // Compared whole but not printed: the program is tens of megabytes.
    EXPECT_TRUE(read_whole(program) == new_version);
    struct stat info {};
    ASSERT_EQ(::stat(program.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755U);
    // Reap what start_detached left behind, so no zombie outlives the test.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

}  // namespace
