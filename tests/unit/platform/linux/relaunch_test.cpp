#include "platform/linux/relaunch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tavro::platform_linux {
namespace {

namespace fs = std::filesystem;

TEST(OwnExecutable, IsThisTestProgram) {
    const auto path = own_executable();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->filename(), "unit_platform_linux_relaunch");
    EXPECT_TRUE(path->is_absolute());
}

TEST(InstalledExecutable, IsTheAppImageWhenItNamesOneElseThisProgram) {
    testing::TempDir dir;
    const fs::path appimage = dir.path() / "Tavro.AppImage";
    testing::write_file(appimage, "an AppImage");
    struct Case {
        std::optional<std::string> variable;
        bool names_appimage;
    };
    const std::vector<Case> cases{
        {appimage.string(), true},
        {std::nullopt, false},
        {"Tavro.AppImage", false},                            // not absolute
        {(dir.path() / "missing.AppImage").string(), false},  // not there
        {dir.path().string(), false},                         // not a file
    };
    for (const Case& c : cases) {
        if (c.variable) {
            ::setenv("APPIMAGE", c.variable->c_str(), 1);
        } else {
            ::unsetenv("APPIMAGE");
        }
        const auto path = installed_executable();
        ::unsetenv("APPIMAGE");
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(*path, c.names_appimage ? appimage : *own_executable())
            << c.variable.value_or("(unset)");
    }
}

TEST(StartDetached, RunsTheProgramWithItsArgumentsAndDoesNotWait) {
    testing::TempDir dir;
    const fs::path out = dir.path() / "args.txt";
    const std::vector<std::string> args{
        "sh",        "-c",        "sleep 0.2; printf '%s|%s|%s' \"$0\" \"$1\" \"$2\" > \"$3\"",
        "first",     "two words", "",
        out.string()};
    ASSERT_TRUE(start_detached("/bin/sh", args));
    // It returned before the program finished; the program then ran with exactly these arguments.
    EXPECT_FALSE(fs::exists(out));
    for (int i = 0; i < 200 && !fs::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(testing::read_file(out), "first|two words|");
}

TEST(StartDetached, AProgramThatIsNotThereIsTheSystemError) {
    const auto started = start_detached("/nonexistent/tavro", std::vector<std::string>{"tavro"});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "start /nonexistent/tavro: No such file or directory");
}

}  // namespace
}  // namespace tavro::platform_linux
