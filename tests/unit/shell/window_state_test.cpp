// The window-state file: what is kept, how a bad file is read, the bound on its size; where a saved
// window goes on the monitors there are now.
#include "shell/window_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/headless/headless_platform.h"
#include "support/temp_dir.h"

namespace tavro::platform {
// gtest uses this to print geometries in failure messages as {x, y, width, height[, maximized]}.
void PrintTo(const WindowGeometry& g, std::ostream* out) {
    *out << "{" << g.x << ", " << g.y << ", " << g.width << ", " << g.height
         << (g.maximized ? ", maximized}" : "}");
}
}  // namespace tavro::platform

namespace tavro::shell {
namespace {

using platform::WindowGeometry;
using tavro::testing::TempDir;

class WindowStateTest : public ::testing::Test {
protected:
    // Each test gets a fresh headless app. TearDown shuts it down.
    void SetUp() override {
        auto headless = platform_headless::make_headless_app();
        app_ = headless.app;
        platform_ = headless.platform;
    }
    void TearDown() override { app_->shutdown(); }

    std::shared_ptr<platform::Window> window(const std::string& label) {
        return app_->create_window({.label = label, .size = {800, 600}}).value();
    }

    TempDir folder_;
    // file_ is built from folder_, which works because members are initialised in the order they
    // are declared and folder_ is declared first.
    std::filesystem::path file_ = folder_.path() / "inc.qorv.tavro" / kWindowStateFileName;
    AppHandle app_;
    platform_headless::HeadlessPlatform* platform_ = nullptr;
};

TEST_F(WindowStateTest, SavedGeometrySurvivesAReload) {
    auto main = window("main");
    auto doc = window("doc-docs-a");
    ASSERT_TRUE(main->set_geometry({10, 20, 1300, 900, true}).has_value());
    // The fractional, negative x must survive the save-and-load round trip unchanged.
    ASSERT_TRUE(doc->set_geometry({-5.5, 0, 700, 500, false}).has_value());

    auto states = WindowStates::load(file_);
    ASSERT_TRUE(states->save(app_->windows()).has_value());
    struct stat info {};
    ASSERT_EQ(::stat(file_.parent_path().c_str(), &info), 0);
    // Saving creates the parent folder with mode 0700.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "the application data folder is private";

    auto reloaded = WindowStates::load(file_);
    EXPECT_EQ(reloaded->saved("main"), (WindowGeometry{10, 20, 1300, 900, true}));
    EXPECT_EQ(reloaded->saved("doc-docs-a"), (WindowGeometry{-5.5, 0, 700, 500, false}));
    // A label that was never saved gives nullopt, not a default geometry.
    EXPECT_EQ(reloaded->saved("other"), std::nullopt);
}

TEST_F(WindowStateTest, ABadFileIsAnEmptyStore) {
    // Each text should load as an empty store. The cases are a wrong version, a missing version,
    // "windows" given as an object, a top-level array, and a file one byte over the size bound.
    const std::string files[] = {
        "",
        "not json",
        R"({"version":2,"windows":[]})",
        R"({"windows":[]})",
        R"({"version":1,"windows":{}})",
        R"([1,2])",
        std::string(kMaxWindowStateFileBytes + 1, ' '),
    };
    for (const auto& text : files) {
        tavro::testing::write_file(file_, text);
        EXPECT_EQ(WindowStates::load(file_)->serialize(), R"({"version":1,"windows":[]})")
            << text.substr(0, 40);
    }
    std::filesystem::remove(file_);
    // A missing file also loads as an empty store.
    EXPECT_EQ(WindowStates::load(file_)->saved("main"), std::nullopt);
}

TEST_F(WindowStateTest, AnUnusableEntryIsDroppedAlone) {
    // Each entry is dropped on its own. The dropped ones have zero width, a huge width, a far x,
    // an x given as text, an empty label or a missing label. The second "main" is dropped as a
    // duplicate, so the first one wins. Where "maximized" is absent, it reads as false.
    auto entries = WindowStates::parse(R"({"version":1,"windows":[
        {"label":"main","x":1,"y":2,"width":800,"height":600},
        {"label":"zero","x":1,"y":2,"width":0,"height":600},
        {"label":"huge","x":1,"y":2,"width":1e9,"height":600},
        {"label":"far","x":1e12,"y":2,"width":800,"height":600},
        {"label":"text","x":"1","y":2,"width":800,"height":600},
        {"label":"","x":1,"y":2,"width":800,"height":600},
        {"x":1,"y":2,"width":800,"height":600},
        {"label":"main","x":9,"y":9,"width":900,"height":900},
        {"label":"doc-docs-a","x":3,"y":4,"width":640,"height":480,"maximized":true}]})");
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].first, "main");
    EXPECT_EQ((*entries)[0].second, (WindowGeometry{1, 2, 800, 600, false}));
    EXPECT_EQ((*entries)[1].first, "doc-docs-a");
    EXPECT_TRUE((*entries)[1].second.maximized);
}

TEST_F(WindowStateTest, TheFileKeepsOnlyTheNewestEntries) {
    WindowStates states(file_);
    auto main = window("main");
    // kMaxSavedWindows + 10 document windows plus main is 11 more than the file may hold.
    for (std::size_t i = 0; i < kMaxSavedWindows + 10; ++i) {
        states.remember(*window("doc-docs-" + std::to_string(i)));
    }
    ASSERT_TRUE(states.save({main}).has_value());
    auto entries = WindowStates::parse(tavro::testing::read_file(file_));
    ASSERT_TRUE(entries.has_value());
    // The file is cut to kMaxSavedWindows entries, with main first. The earliest remembered
    // documents, such as doc-docs-0, are dropped and later ones are kept.
    EXPECT_EQ(entries->size(), kMaxSavedWindows);
    EXPECT_EQ(entries->front().first, "main");
    EXPECT_EQ(WindowStates::load(file_)->saved("doc-docs-0"), std::nullopt);
    EXPECT_NE(WindowStates::load(file_)->saved("doc-docs-73"), std::nullopt);
}

TEST_F(WindowStateTest, RestoreNeverGoesBelowTheMinimumSize) {
    WindowStates states(file_);
    auto main = window("main");
    ASSERT_TRUE(main->set_geometry({5, 6, 400, 700, false}).has_value());
    states.remember(*main);
    ASSERT_TRUE(main->set_geometry({0, 0, 1280, 800, false}).has_value());

    // The saved 400 × 700 window is widened to the 960 minimum. Its 700 height is already above
    // 600 and stays. With no work areas set, the position 5, 6 is kept.
    ASSERT_TRUE(states.restore(*main, platform::LogicalSize{960, 600}).has_value());
    EXPECT_EQ(main->geometry().value(), (WindowGeometry{5, 6, 960, 700, false}));
    // A label that was never remembered cannot be restored.
    EXPECT_FALSE(states.restore(*window("never-saved")).has_value());
}

using platform::LogicalRect;

struct PlacementCase {
    const char* what;
    WindowGeometry saved;
    std::vector<LogicalRect> work_areas;
    WindowGeometry placed;
};

TEST(PlaceOnScreen, ASavedPlaceIsKeptOnlyWhereItIsOnAMonitorNow) {
    // A monitor of 1280 × 800 at the origin.
    const LogicalRect small{0, 0, 1280, 800};
    // Two monitors side by side, the right one primary and with a panel along its top.
    const std::vector<LogicalRect> pair = {{1600, 27, 1280, 773}, {0, 0, 1600, 1000}};
    const platform::LogicalSize min_size{960, 600};
    // Worked examples. Past the edges: 160 + 1280 > 1280, so the window moves to 0, 0. Maximized:
    // (1280 − 1000)/2 = 140 and (800 − 700)/2 = 50. Under the panel: 1600 + 140 = 1740, and 27 +
    // (773 − 600)/2 = 113.5 comes out as 113. Mostly on the left monitor: (1600 − 1200)/2 = 200
    // and (1000 − 800)/2 = 100. Unplugged: the window is cut to the primary's 1280 × 773 at its
    // corner.
    const PlacementCase cases[] = {
        {"no monitor known", {160, 100, 1280, 800, false}, {}, {160, 100, 1280, 800, false}},
        {"inside the monitor", {40, 60, 1100, 700, true}, {small}, {40, 60, 1100, 700, true}},
        {"filling the monitor", {0, 0, 1280, 800, false}, {small}, {0, 0, 1280, 800, false}},
        {"saved on a larger screen: past its right and bottom edges",
         {160, 100, 1280, 800, false},
         {small},
         {0, 0, 1280, 800, false}},
        {"maximized, past the edges: centred, still maximized",
         {300, 200, 1000, 700, true},
         {small},
         {140, 50, 1000, 700, true}},
        {"title bar above the top of the monitor",
         {100, -20, 1000, 600, false},
         {small},
         {140, 100, 1000, 600, false}},
        {"under the panel of the primary monitor",
         {1700, 10, 1000, 600, false},
         pair,
         {1740, 113, 1000, 600, false}},
        {"across two monitors side by side",
         {1000, 100, 1200, 600, false},
         pair,
         {1000, 100, 1200, 600, false}},
        {"mostly on the left monitor, past its bottom",
         {100, 500, 1200, 800, false},
         pair,
         {200, 100, 1200, 800, false}},
        {"on a monitor since unplugged: the primary, cut to it",
         {-2000, 0, 1400, 900, false},
         pair,
         {1600, 27, 1280, 773, false}},
        {"the minimum size is larger than the monitor: its top left corner",
         {500, 400, 1000, 700, false},
         {{0, 0, 800, 500}},
         {0, 0, 960, 600, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(place_on_screen(c.saved, c.work_areas, min_size), c.placed) << c.what;
    }
}

TEST_F(WindowStateTest, RestoreCentresAWindowSavedOffTheMonitorsThereAreNow) {
    // Restore takes its work areas from the window manager, so this repeats the "past its right
    // and bottom edges" placement case: 0, 0, 1280 × 800.
    platform_->window_manager().set_work_areas({{0, 0, 1280, 800}});
    WindowStates states(file_);
    auto main = window("main");
    ASSERT_TRUE(main->set_geometry({160, 100, 1280, 800, false}).has_value());
    states.remember(*main);
    ASSERT_TRUE(main->set_geometry({0, 0, 900, 500, false}).has_value());

    ASSERT_TRUE(states.restore(*main, platform::LogicalSize{960, 600}).has_value());
    EXPECT_EQ(main->geometry().value(), (WindowGeometry{0, 0, 1280, 800, false}));
}

}  // namespace
}  // namespace tavro::shell
