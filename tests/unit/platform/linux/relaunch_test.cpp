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

TEST(InstalledExecutable, IsTheAppImageOnlyWhenThisProgramRunsFromItsMount) {
    testing::TempDir dir;
    const fs::path appimage = dir.path() / "Tavro.AppImage";
    testing::write_file(appimage, "an AppImage");
    const auto own = own_executable();
    ASSERT_TRUE(own) << own.error();
    // This test program stands for the program inside the AppImage's mount.
    const std::string mount = own->parent_path().string();
    struct Case {
        std::optional<std::string> appimage;
        std::optional<std::string> appdir;
        bool names_appimage;
    };
    const std::vector<Case> cases{
        {appimage.string(), mount, true},
        {appimage.string(), mount + "/", true},
        {std::nullopt, mount, false},
        {appimage.string(), std::nullopt, false},  // no mount: not started by the AppImage
        // Inherited from another application's AppImage: this program is not in its mount.
        {appimage.string(), dir.path().string(), false},
        {appimage.string(), mount + "x", false},  // a name that only starts the same
        {appimage.string(), own->string(), false},
        {"Tavro.AppImage", mount, false},                            // not absolute
        {(dir.path() / "missing.AppImage").string(), mount, false},  // not there
        {dir.path().string(), mount, false},                         // not a file
    };
    const auto set = [](const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    };
    for (const Case& c : cases) {
        set("APPIMAGE", c.appimage);
        set("APPDIR", c.appdir);
        const auto path = installed_executable();
        ::unsetenv("APPIMAGE");
        ::unsetenv("APPDIR");
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(*path, c.names_appimage ? appimage : *own)
            << c.appimage.value_or("(unset)") << " in " << c.appdir.value_or("(unset)");
    }
}

TEST(StartDetached, RunsTheProgramWithItsArgumentsAndDoesNotWait) {
    testing::TempDir dir;
    const fs::path out = dir.path() / "args.txt";
    const fs::path go = dir.path() / "go";
    // The program writes only once the test lets it (or gives up after a minute), and its file
    // appears whole, by a rename.
    const std::vector<std::string> args{
        "sh",
        "-c",
        "i=0; while [ ! -e \"$4\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; "
        "printf '%s|%s|%s' \"$0\" \"$1\" \"$2\" > \"$3.tmp\" && mv \"$3.tmp\" \"$3\"",
        "first",
        "two words",
        "",
        out.string(),
        go.string()};
    ASSERT_TRUE(start_detached("/bin/sh", args));
    // It returned before the program finished; the program then ran with exactly these arguments.
    EXPECT_FALSE(fs::exists(out));
    testing::write_file(go, "");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(out) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(testing::read_file(out), "first|two words|");
}

TEST(StartDetached, AProgramThatIsNotThereIsTheSystemError) {
    const auto started = start_detached("/nonexistent/tavro", std::vector<std::string>{"tavro"});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "start /nonexistent/tavro: No such file or directory");
}

}  // namespace
}  // namespace tavro::platform_linux
