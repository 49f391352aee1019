// The tray icon and the application's menu actions on a headless application, through the tray's
// own menu, the application-wide menu events and menus the page builds with plugin:menu.
#include "shell/tray.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/dispatch.h"
#include "framework/framework_commands.h"
#include "framework/menu_events.h"
#include "shell/shell_nav.h"
#include "shell/windows.h"
#include "support/road_fixture.h"

namespace tavro::shell {
namespace {

using namespace std::chrono_literals;
using testing::RoadFixture;

class TrayTest : public RoadFixture {
protected:
    // Framework commands are installed so that the plugin:menu calls in later tests have handlers.
    // DefaultWindowIcon supplies icon_ to the tray. build_tray must succeed, or every test here
    // fails.
    void SetUp() override {
        start(app::product_router());
        framework::install_framework_commands(
            *app_,
            std::make_shared<const framework::FrameworkCommands>(
                framework::platform_framework_commands({"Tavro", "0.1.13", "inc.qorv.tavro"})));
        app_->manage(std::make_shared<DefaultWindowIcon>(DefaultWindowIcon{icon_}));
        ASSERT_TRUE(build_tray(app_).has_value());
        main_ = platform_->window("main");
        tray_ = platform_->tray_host().find_headless(kTrayId);
        ASSERT_NE(tray_, nullptr);
    }

    // The main window hidden and minimized, the record cleared: what an action does shows alone.
    void put_main_away() {
        // The window is minimized, then hidden, then the log is cleared, so later checks see only
        // the action under test.
        main_->user_minimize();
        ASSERT_TRUE(main_->hide().has_value());
        platform_->log().clear();
    }

    std::vector<std::string> menu_events() const {
        // Only menu-event payloads delivered to the main window's page are collected, in order.
        std::vector<std::string> payloads;
        for (const auto& event : main_->headless_webview().delivered_events()) {
            if (event.event == kMenuEvent) payloads.push_back(event.json_payload);
        }
        return payloads;
    }

    // A 2×2 RGBA image needs 2 × 2 × 4 = 16 bytes.
    const RgbaImage icon_{2, 2, std::vector<std::uint8_t>(16, 0x7f)};
    std::shared_ptr<platform_headless::HeadlessWindow> main_;
    std::shared_ptr<platform_headless::HeadlessTrayIcon> tray_;
};

TEST_F(TrayTest, TheIconHasTheApplicationsIconTooltipAndTwoItems) {
    EXPECT_EQ(tray_->icon(), icon_);
    EXPECT_EQ(tray_->tooltip(), "Tavro");
    EXPECT_EQ(tray_->options().menu,
              (std::vector<platform::MenuItem>{{"open", "Open Tavro"}, {"quit", "Quit Tavro"}}));
    // A left click does not open the menu; the test on single left clicks shows it brings the main
    // window forward instead.
    EXPECT_EQ(tray_->options().menu_on_left_click,
              platform::TrayOptions::MenuOnLeftClick::DoNotOpen);
    // The badge finds it by its id and may change both.
    auto found = app_->platform().tray().find("main");
    // Looking up "main" reaches the same icon as tray_, since the tooltip set through it shows on
    // tray_.
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(found->set_tooltip("Tavro — 3 unread").has_value());
    EXPECT_EQ(tray_->tooltip(), "Tavro — 3 unread");
}

TEST_F(TrayTest, EveryMenuIdDoesWhatItsRowSays) {
    struct Row {
        std::string id;
        bool brings_forward;
        bool emits;
        bool hides_main;
    };
    // Menu ids match exactly. "Settings", a trailing space, an empty id, "unknown" and "open" with
    // a NUL byte all do nothing and emit nothing. "quit" and "help" are tested on their own.
    const Row rows[] = {
        {"open", true, false, false},       {"close-window", false, false, true},
        {"back", true, true, false},        {"forward", true, true, false},
        {"settings", true, true, false},    {"new-message", true, true, false},
        {"new-channel", true, true, false}, {"Settings", false, false, false},
        {"settings ", false, false, false}, {"", false, false, false},
        {"unknown", false, false, false},   {std::string("open\0", 5), false, false, false},
    };
    // The tray's own menu and every other menu of the application reach the same actions.
    const std::function<void(std::string_view)> paths[] = {
        [&](std::string_view id) { tray_->choose_menu_item(id); },
        [&](std::string_view id) { app_->try_state<framework::MenuEvents>()->deliver(id); },
    };
    for (const auto& choose : paths) {
        for (const auto& row : rows) {
            // A hiding row leaves the main window shown, so the hide can be seen. For
            // close-window, the log then holds the "show" from this line followed by "hide".
            ASSERT_TRUE(main_->show().has_value());
            if (!row.hides_main) put_main_away();
            const std::size_t events_before = menu_events().size();
            choose(row.id);
            platform_->loop().run_until_idle();
            std::vector<std::string> expected_actions;
            if (row.brings_forward) expected_actions = {"unminimize", "show", "set_focus"};
            if (row.hides_main) expected_actions = {"show", "hide"};
            EXPECT_EQ(platform_->log().actions_for("window:main"), expected_actions) << row.id;
            const auto events = menu_events();
            // An emitting id adds exactly one event, whose payload is the id as a JSON string.
            ASSERT_EQ(events.size(), events_before + (row.emits ? 1 : 0)) << row.id;
            if (row.emits) {
                EXPECT_EQ(events.back(), "\"" + row.id + "\"");
            }
            // No id except "quit" ends the loop.
            EXPECT_EQ(platform_->loop().exit_code(), std::nullopt) << row.id;
            platform_->log().clear();
        }
    }
}

TEST_F(TrayTest, QuitEndsTheLoopWithExitCodeZero) {
    tray_->choose_menu_item("quit");
    EXPECT_EQ(platform_->loop().exit_code(), 0);
}

TEST_F(TrayTest, AFrontEndMenuItemSettingsBringsTheMainWindowForwardThenTheEvent) {
    put_main_away();
    // The page's first menu resource gets id 1, which set_as_window_menu then refers to.
    EXPECT_EQ(call("plugin:menu|new", R"({"items":[{"id":"settings","text":"Settings"}]})"),
              "ok:1");
    EXPECT_EQ(call("plugin:menu|set_as_window_menu", R"({"rid":1})"), "ok:null");
    ASSERT_TRUE(main_->choose_menu_item("settings"));
    // The menu is set and chosen before the bring-forward actions, and the event comes after them.
    EXPECT_EQ(
        platform_->log().actions_for("window:main"),
        (std::vector<std::string>{"set_menu", "menu_chosen", "unminimize", "show", "set_focus"}));
    EXPECT_EQ(menu_events(), std::vector<std::string>{"\"settings\""});
}

TEST_F(TrayTest, CloseWindowInADocumentWindowsMenuHidesTheMainWindow) {
    ASSERT_EQ(call("open_doc_window", R"({"page":"docs","id":"d1"})"), "ok:null");
    auto doc = platform_->window("doc-docs-d1");
    ASSERT_NE(doc, nullptr);
    auto made = doc->headless_webview().page_invoke(
        "plugin:menu|new", {R"({"items":[{"id":"close-window","text":"Close"}]})"});
    ASSERT_EQ(testing::describe_reply(*made->reply()), "ok:1");
    auto popped = doc->headless_webview().page_invoke("plugin:menu|popup", {R"({"rid":1})"});
    ASSERT_EQ(testing::describe_reply(*popped->reply()), "ok:null");
    // close-window chosen in a document window's popup hides the main window, not the document
    // window it was chosen in.
    ASSERT_TRUE(doc->choose_menu_item("close-window"));
    EXPECT_FALSE(main_->visible());
    EXPECT_TRUE(doc->visible());
}

TEST_F(TrayTest, OnlyASingleLeftClickOnTheIconBringsTheMainWindowForward) {
    // Right, middle and double clicks leave the main window away; each round puts it away again
    // first.
    for (auto click :
         {platform::TrayClick::Right, platform::TrayClick::Middle, platform::TrayClick::Double}) {
        put_main_away();
        tray_->click(click);
        EXPECT_FALSE(main_->visible());
    }
    tray_->click(platform::TrayClick::Left);
    EXPECT_TRUE(main_->visible());
    EXPECT_TRUE(main_->focused());
}

TEST_F(TrayTest, HelpOpensTheWebSitesHelpPageAndEmitsNothing) {
    // The process's opener cell takes its first application only: this test's.
    install_global_opener(app_);
    // Help opens the URL and emits no menu event.
    tray_->choose_menu_item("help");
    auto& opener = platform_->recording_opener();
    // opened_urls is polled for up to 1000 × 5 ms = 5 s, because the test does not assume the open
    // has happened when choose_menu_item returns.
    for (int i = 0; i < 1000 && opener.opened_urls().empty(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(opener.opened_urls(), std::vector<std::string>{"https://tavro.im/help"});
    EXPECT_TRUE(menu_events().empty());
}

TEST(TrayBuild, ATrayThatCannotBeBuiltIsTheSetupStepsError) {
    // No fixture is used here, so this test shuts down its own app at the end.
    auto headless = platform_headless::make_headless_app();
    headless.platform->tray_host().fail_next_create("tray: no");
    auto built = build_tray(headless.app);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), "tray: no");
    headless.app->shutdown();
}

}  // namespace
}  // namespace tavro::shell
