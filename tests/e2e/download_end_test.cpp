// A download of the program's own scheme cut short by the program's end at each moment of its
// write: before any byte, while its bytes are being written, while the file is being given its
// name, and once the write is done (its result not yet back). The program (download_end_program)
// really ends each time, with the write's thread left where it was held; the Downloads folder then
// holds the whole file or nothing, never a part of it under its name, and no temporary.
//
// Needs a display and a session bus (scripts/with-desktop-session.sh); skipped without them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_command.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tavro::testing::ScopedEnv;

// A guard against a hang, not a measure: WebKit's start under the sanitizers on a busy machine.
constexpr auto kPatience = std::chrono::milliseconds(240'000);
constexpr std::size_t kBodyBytes = 8 * 1024 * 1024;

struct Row {
    const char* moment;
    bool whole_file;  // the file is there, whole; else nothing is
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.moment;
}

class DownloadCutByTheEnd : public ::testing::TestWithParam<Row> {};

TEST_P(DownloadCutByTheEnd, LeavesTheWholeFileOrNone) {
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
        GTEST_SKIP() << "no display";
    }
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
    const Row& row = GetParam();
    tavro::testing::TempDir folder;
    const auto downloads = folder.path() / "Downloads";
    std::filesystem::create_directories(downloads);
    const auto told = folder.path() / "told";
    const auto output = folder.path() / "output";
    const ScopedEnv data("XDG_DATA_HOME", (folder.path() / "data").string());
    const ScopedEnv cache("XDG_CACHE_HOME", (folder.path() / "cache").string());
    const pid_t program = tavro::testing::spawn_program(
        {DOWNLOAD_END_PROGRAM, downloads.string(), row.moment, told.string()}, output);
    ASSERT_GT(program, 0);
    const int exit_code = tavro::testing::wait_for_program(program, kPatience);
    const std::string log = tavro::testing::read_file(told);
    if (log.starts_with("no seccomp watch")) GTEST_SKIP() << log;
    ASSERT_EQ(exit_code, 0) << log << tavro::testing::read_file(output);
    EXPECT_EQ(log, "held " + std::string(row.moment) + "\nended\n");

    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(downloads)) {
        left.push_back(entry.path().filename().string());
    }
    if (!row.whole_file) {
        EXPECT_EQ(left, std::vector<std::string>{}) << "the end left a file behind";
        return;
    }
    ASSERT_EQ(left, std::vector<std::string>{"big.bin"});
    const std::string bytes = tavro::testing::read_file(downloads / "big.bin");
    ASSERT_EQ(bytes.size(), kBodyBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        ASSERT_EQ(static_cast<unsigned char>(bytes[i]), i % 251) << "at byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryMoment, DownloadCutByTheEnd,
                         ::testing::Values(Row{"before-work", false}, Row{"bytes", false},
                                           Row{"name", false}, Row{"after-work", true}),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             std::string name;
                             for (const char c : std::string(info.param.moment)) {
                                 if (c != '-') name.push_back(c);
                             }
                             return name;
                         });

}  // namespace
