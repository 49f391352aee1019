// The framework's commands on a headless application: pages call "plugin:" names through the App's
// road for them (no permission check here: the shell's tests cover the check in front).
#include "framework/framework_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "framework/menu_events.h"
#include "support/held_pool.h"
#include "support/road_fixture.h"

namespace tavro::framework {
namespace {

using tavro::testing::describe_reply;

// Each test gets a fresh headless app with the framework commands installed for a fixed name,
// version and identifier, and two windows, "main" and "doc-docs-a". Menu choices reported through
// MenuEvents are collected into chosen_ in arrival order.
class FrameworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto headless = platform_headless::make_headless_app();
        app_ = headless.app;
        platform_ = headless.platform;
        // platform_framework_commands builds the command set from the identity that the plugin:app
        // commands answer with.
        install_framework_commands(
            *app_, std::make_shared<const FrameworkCommands>(platform_framework_commands(
                       {.name = "Tavro", .version = "0.1.13", .identifier = "inc.qorv.tavro"})));
        for (const char* label : {"main", "doc-docs-a"}) {
            ASSERT_TRUE(
                app_->create_window({.label = label, .title = "Tavro", .url = "app://localhost/"})
                    .has_value());
        }
        // try_state is dereferenced without a check, so install_framework_commands must already
        // have put MenuEvents into the app's state.
        app_->try_state<MenuEvents>()->listen(
            [this](std::string_view id) { chosen_.emplace_back(id); });
    }
    // Shutting the app down each time means the next test starts from a new app and new windows.
    void TearDown() override { app_->shutdown(); }

    std::shared_ptr<platform_headless::HeadlessWindow> window(std::string_view label) {
        return platform_->window(label);
    }

    // A call from the page of `label`, answered at once (framework commands are synchronous).
    std::string call(const std::string& command, const std::string& args = "{}",
                     std::string_view label = "main") {
        // page_invoke sends the command as that window's page would. The returned record tells
        // whether, how often and with what it was answered.
        auto record = window(label)->headless_webview().page_invoke(command, {args});
        // "unanswered" lets a test compare a missing reply like any other outcome.
        if (!record->answered()) return "unanswered";
        // A second answer to the same call fails here, even though only one reply is described.
        EXPECT_EQ(record->answer_count(), 1);
        // describe_reply gives "ok:" or "error:" followed by the JSON value, as the expectations
        // throughout show.
        return describe_reply(*record->reply());
    }

    // The events delivered so far to that window's page, in delivery order.
    std::vector<platform_headless::DeliveredEvent> events(std::string_view label) {
        return window(label)->headless_webview().delivered_events();
    }

    AppHandle app_;
    // Set in SetUp and null before it.
    platform_headless::HeadlessPlatform* platform_ = nullptr;
    std::vector<std::string> chosen_;
};

// The app module answers from the identity given at installation.
TEST_F(FrameworkTest, TheAppModuleAnswersTheProductsIdentity) {
    EXPECT_EQ(call("plugin:app|name"), R"(ok:"Tavro")");
    EXPECT_EQ(call("plugin:app|version"), R"(ok:"0.1.13")");
    EXPECT_EQ(call("plugin:app|identifier"), R"(ok:"inc.qorv.tavro")");
}

// Questions whose answer on this platform never changes are answered, not refused.
TEST_F(FrameworkTest, QuestionsWithAFixedAnswerHereAreAnswered) {
    // Notification permission counts as granted here, so the boolean and both state answers agree.
    const std::pair<std::string, std::string> rows[] = {
        {"plugin:app|supports_multiple_windows", "ok:true"},
        {"plugin:notification|is_permission_granted", "ok:true"},
        {"plugin:notification|request_permission", R"(ok:"granted")"},
        {"plugin:notification|permission_state", R"(ok:"granted")"},
    };
    for (const auto& [name, answer] : rows) EXPECT_EQ(call(name), answer) << name;
}

// Unserved names fail with the name followed by "not supported on this platform". A module with an
// empty command and a bare "plugin:" get that same message rather than a different error.
TEST_F(FrameworkTest, ANameThisPlatformDoesNotServeSaysSo) {
    for (const std::string name : {"plugin:image|new", "plugin:path|join", "plugin:tray|new",
                                   "plugin:notification|notify", "plugin:window|available_monitors",
                                   "plugin:webview|get_all_webviews", "plugin:app|", "plugin:"}) {
        EXPECT_EQ(call(name), "error:\"" + name + ": not supported on this platform\"") << name;
    }
}

// The framework's listen would answer an id and deliver nothing: pages listen through the bridge.
TEST_F(FrameworkTest, ListeningThroughTheFrameworkIsRefused) {
    // Both argument objects are well-formed, so the refusal comes from the command, not from
    // argument checking.
    const std::pair<std::string, std::string> calls[] = {
        {"plugin:event|listen", R"({"event":"tavro://menu"})"},
        {"plugin:event|unlisten", R"({"event":"tavro://menu","eventId":1})"},
    };
    for (const auto& [name, args] : calls) {
        EXPECT_EQ(call(name, args), "error:\"" + name + ": not supported on this platform\"");
    }
}

// emit reaches every window's page, and emit_to only the window it names. An unknown or empty
// target still answers ok and delivers nothing. The payload arrives as JSON text and becomes
// "null" when absent, so main gets only "doc-saved", while doc-docs-a gets it and then "ping".
TEST_F(FrameworkTest, EmitReachesEveryPageAndEmitToOnlyItsWindow) {
    EXPECT_EQ(call("plugin:event|emit", R"({"event":"doc-saved","payload":{"id":7}})"), "ok:null");
    EXPECT_EQ(
        call("plugin:event|emit_to", R"({"target":"doc-docs-a","event":"ping"})", "doc-docs-a"),
        "ok:null");
    EXPECT_EQ(call("plugin:event|emit_to", R"({"target":"gone","event":"ping"})"), "ok:null");
    // The empty label names no window, not every window.
    EXPECT_EQ(call("plugin:event|emit_to", R"({"target":"","event":"nobody"})"), "ok:null");
    const std::vector<platform_headless::DeliveredEvent> both{{"doc-saved", R"({"id":7})"}};
    EXPECT_EQ(events("main"), both);
    EXPECT_EQ(events("doc-docs-a"), (std::vector<platform_headless::DeliveredEvent>{
                                        {"doc-saved", R"({"id":7})"}, {"ping", "null"}}));
}

TEST_F(FrameworkTest, AnEventNameIsCheckedAndTheShellsOwnNamesAreNotForPages) {
    struct Row {
        std::string event;
        std::string cause;
    };
    const std::string bad_name =
        R"(an event name holds only letters, digits and \"-\", \"/\", \":\", \"_\", \".\")";
    const Row rows[] = {
        {"", "an event name has 1 to 128 bytes"},
        {std::string(129, 'e'), "an event name has 1 to 128 bytes"},
        {"with space", bad_name},
        {"caf\\u00e9", bad_name},
        {"tavro://menu", "`tavro://menu` is an event of the shell's own"},
        {"tavro://navigate", "`tavro://navigate` is an event of the shell's own"},
        {"web-bundle-ready", "`web-bundle-ready` is an event of the shell's own"},
        {"shell-update-ready", "`shell-update-ready` is an event of the shell's own"},
        {"deep-link://new-url", "`deep-link://new-url` is an event of the shell's own"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(call("plugin:event|emit", R"({"event":")" + row.event + R"("})"),
                  "error:\"plugin:event|emit: " + row.cause + "\"")
            << row.event;
    }
    // No refused emit delivered anything.
    EXPECT_TRUE(events("main").empty());
    EXPECT_EQ(call("plugin:event|emit_to", R"({"target":"main","event":""})"),
              "error:\"plugin:event|emit_to: an event name has 1 to 128 bytes\"");
    // A missing "event" key fails in argument decoding, whose message names the command and the
    // key, before the name rules are reached.
    EXPECT_EQ(call("plugin:event|emit", "{}"),
              "error:\"invalid args `event` for command `plugin:event|emit`: command "
              "plugin:event|emit missing required key event\"");
}

// The first menu a window's page makes gets resource id 1, which set_as_window_menu attaches to
// the calling window. The item with "enabled":false cannot be chosen and is not reported, so
// chosen_ holds only the two enabled choices, in order.
TEST_F(FrameworkTest, AMenuBuiltByThePageBecomesItsWindowsMenuAndReportsChoices) {
    EXPECT_EQ(call("plugin:menu|new",
                   R"({"items":[{"text":"File","items":[{"id":"new-message","text":"New"},
                      {"separator":true},{"id":"quit","text":"Quit","enabled":false}]},
                      {"id":"settings","text":"Settings"}]})"),
              "ok:1");
    EXPECT_EQ(call("plugin:menu|set_as_window_menu", R"({"rid":1})"), "ok:null");
    auto main = window("main");
    EXPECT_TRUE(main->choose_menu_item("new-message"));
    EXPECT_TRUE(main->choose_menu_item("settings"));
    EXPECT_FALSE(main->choose_menu_item("quit")) << "a disabled item cannot be chosen";
    EXPECT_EQ(chosen_, (std::vector<std::string>{"new-message", "settings"}));

    // Changes show at once in the window's menu.
    EXPECT_EQ(call("plugin:menu|append", R"({"rid":1,"items":[{"id":"help","text":"Help"}]})"),
              "ok:null");
    // Position 0 puts "back" ahead of the "File" submenu.
    EXPECT_EQ(call("plugin:menu|insert",
                   R"({"rid":1,"position":0,"items":[{"id":"back","text":"Back"}]})"),
              "ok:null");
    EXPECT_EQ(call("plugin:menu|set_enabled", R"({"rid":1,"id":"quit","enabled":true})"),
              "ok:null");
    EXPECT_EQ(call("plugin:menu|set_text", R"({"rid":1,"id":"settings","text":"Preferences"})"),
              "ok:null");
    // remove answers true when it took an item out, and false when the id is already gone.
    EXPECT_EQ(call("plugin:menu|remove", R"({"rid":1,"id":"new-message"})"), "ok:true");
    EXPECT_EQ(call("plugin:menu|remove", R"({"rid":1,"id":"new-message"})"), "ok:false");
    // The last set_menu in the log shows the menu after every edit. The submenu appears as a
    // bracketed list of its children, with "-" for the separator.
    EXPECT_EQ(
        platform_->log().entries_for("window:main").back(),
        (platform_headless::Operation{"window:main", "set_menu", "back,[-,quit],settings,help"}));
    // The submenu reports an empty id since none was given, and the separator appears only as
    // {"separator":true}.
    EXPECT_EQ(
        call("plugin:menu|items", R"({"rid":1})"),
        R"(ok:[{"id":"back","text":"Back","enabled":true},{"id":"","text":"File","enabled":true,"items":[{"separator":true},{"id":"quit","text":"Quit","enabled":true}]},{"id":"settings","text":"Preferences","enabled":true},{"id":"help","text":"Help","enabled":true}])");
    // The earlier set_enabled makes "quit" choosable now.
    EXPECT_TRUE(main->choose_menu_item("quit"));

    // Closing the menu takes it off the window.
    EXPECT_EQ(call("plugin:resources|close", R"({"rid":1})"), "ok:null");
    EXPECT_FALSE(main->menu().has_value());
    EXPECT_EQ(call("plugin:menu|items", R"({"rid":1})"),
              R"(error:"plugin:menu|items: menu 1 not found")");
}

// popup logs the items and the position with six decimals. Choosing an item reports it once and
// closes the pop-up, so the second choice fails and chosen_ keeps one entry.
TEST_F(FrameworkTest, APopupMenuReportsTheChoiceOnce) {
    ASSERT_EQ(call("plugin:menu|new", R"({"items":[{"id":"close-window","text":"Close"}]})",
                   "doc-docs-a"),
              "ok:1");
    EXPECT_EQ(call("plugin:menu|popup", R"({"rid":1,"x":10,"y":20})", "doc-docs-a"), "ok:null");
    auto doc = window("doc-docs-a");
    EXPECT_EQ(platform_->log().entries_for("window:doc-docs-a").back().detail,
              "close-window at 10.000000,20.000000");
    EXPECT_TRUE(doc->choose_menu_item("close-window"));
    EXPECT_FALSE(doc->choose_menu_item("close-window")) << "a pop-up closes once chosen";
    EXPECT_EQ(chosen_, std::vector<std::string>{"close-window"});
}

// Resource ids are looked up in the calling window. Rid 1, made by main's page, is unknown to
// doc-docs-a both for menu calls and for resources|close.
TEST_F(FrameworkTest, AMenuBelongsToTheWindowWhosePageMadeIt) {
    ASSERT_EQ(call("plugin:menu|new", R"({"items":[{"id":"a","text":"A"}]})"), "ok:1");
    for (const std::string command :
         {"plugin:menu|popup", "plugin:menu|set_as_window_menu", "plugin:menu|items"}) {
        EXPECT_EQ(call(command, R"({"rid":1})", "doc-docs-a"),
                  "error:\"" + command + ": menu 1 not found\"");
    }
    EXPECT_EQ(call("plugin:resources|close", R"({"rid":1})", "doc-docs-a"),
              R"(error:"plugin:resources|close: resource 1 not found")");
}

TEST_F(FrameworkTest, MenuItemsAreCheckedAndBounded) {
    // Builds a flat array of count items with ids "i0", "i1" and so on.
    const auto items_of = [](int count) {
        std::string items = "[";
        for (int i = 0; i < count; ++i) {
            items += (i ? "," : "") + std::string(R"({"id":"i)") + std::to_string(i) +
                     R"(","text":"x"})";
        }
        return items + "]";
    };
    std::string deep = R"([{"id":"leaf","text":"x"}])";
    // Four wraps put the leaf inside five nested item arrays, which is refused as too deep.
    for (int depth = 0; depth < 4; ++depth) deep = R"([{"text":"sub","items":)" + deep + "}]";
    struct Row {
        std::string items;
        std::string cause;
    };
    // Each row fails for a single cause, and item errors name the item's index. Text is limited to
    // 256 bytes and a menu to 256 items, so 257 of either is refused.
    const Row rows[] = {
        {"{}", "items must be an array"},
        {"[1]", "item 0 of items must be an object"},
        {R"([{"id":"a"}])", "item 0 of items: `text` must be a string"},
        {R"([{"text":"no id"}])", "item 0 of items: an item to choose needs an `id`"},
        {R"([{"id":7,"text":"x"}])", "item 0 of items: `id` must be a string"},
        {R"([{"id":"a","text":"x","enabled":"yes"}])",
         "item 0 of items: `enabled` must be a boolean"},
        {R"([{"text":"sub","items":[]}])", "item 0 of items: a submenu needs items"},
        {R"([{"id":"a","text":")" + std::string(257, 't') + R"("}])",
         "item 0 of items: `text` is longer than 256 bytes"},
        {items_of(257), "a menu holds at most 256 items"},
        {deep, "submenus nest at most 4 deep"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(call("plugin:menu|new", R"({"items":)" + row.items + "}"),
                  "error:\"plugin:menu|new: " + row.cause + "\"")
            << row.items.substr(0, 60);
    }
    // Exactly 256 items is accepted as rid 1, and rids 2 to 32 follow. A 33rd menu for main is
    // refused until one is closed. doc-docs-a still gets one, numbered 33, so the count is per
    // window while ids are not restarted per window.
    EXPECT_EQ(call("plugin:menu|new", R"({"items":)" + items_of(256) + "}"), "ok:1");
    for (int i = 2; i <= 32; ++i) ASSERT_EQ(call("plugin:menu|new"), "ok:" + std::to_string(i));
    EXPECT_EQ(call("plugin:menu|new"),
              R"(error:"plugin:menu|new: a window keeps at most 32 menus; close one first")");
    EXPECT_EQ(call("plugin:menu|new", "{}", "doc-docs-a"), "ok:33") << "the limit is per window";
}

// Each row starts from the state the previous row left, so toggle_maximize after unmaximize
// maximizes and internal_toggle_maximize restores. run_until_idle lets queued loop work finish
// before the state is read.
TEST_F(FrameworkTest, WindowCommandsActOnTheCallingWindow) {
    auto doc = window("doc-docs-a");
    struct Row {
        const char* command;
        std::function<bool()> holds;
    };
    const Row rows[] = {
        {"plugin:window|show", [&] { return doc->visible(); }},
        {"plugin:window|maximize", [&] { return doc->maximized(); }},
        {"plugin:window|unmaximize", [&] { return !doc->maximized(); }},
        {"plugin:window|toggle_maximize", [&] { return doc->maximized(); }},
        {"plugin:window|internal_toggle_maximize", [&] { return !doc->maximized(); }},
        {"plugin:window|minimize", [&] { return doc->minimized(); }},
        {"plugin:window|unminimize", [&] { return !doc->minimized(); }},
        {"plugin:window|set_focus", [&] { return doc->focused(); }},
        {"plugin:window|hide", [&] { return !doc->visible(); }},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(call(row.command, "{}", "doc-docs-a"), "ok:null") << row.command;
        platform_->loop().run_until_idle();
        EXPECT_TRUE(row.holds()) << row.command;
    }
    // Sizes and positions come back as floating-point JSON, so 900 reads as 900.0. is_visible is
    // false because the hide row ran last.
    EXPECT_EQ(call("plugin:window|set_title", R"({"title":"Renamed"})", "doc-docs-a"), "ok:null");
    EXPECT_EQ(call("plugin:window|title", "{}", "doc-docs-a"), R"(ok:"Renamed")");
    EXPECT_EQ(call("plugin:window|set_size", R"({"width":900,"height":700})", "doc-docs-a"),
              "ok:null");
    EXPECT_EQ(call("plugin:window|set_position", R"({"x":-5,"y":40})", "doc-docs-a"), "ok:null");
    EXPECT_EQ(call("plugin:window|inner_size", "{}", "doc-docs-a"),
              R"(ok:{"width":900.0,"height":700.0})");
    EXPECT_EQ(call("plugin:window|outer_position", "{}", "doc-docs-a"),
              R"(ok:{"x":-5.0,"y":40.0})");
    EXPECT_EQ(call("plugin:window|is_visible", "{}", "doc-docs-a"), "ok:false");
    EXPECT_EQ(call("plugin:window|is_resizable", "{}", "doc-docs-a"), "ok:true");
    EXPECT_EQ(call("plugin:window|start_dragging", "{}", "doc-docs-a"), "ok:null");
    // The main window saw none of it.
    EXPECT_EQ(window("main")->title(), "Tavro");
    // The main window's log holds only its creation.
    EXPECT_EQ(platform_->log().actions_for("window:main"), std::vector<std::string>{"create"});
}

// A "label" naming another window is refused and main stays visible, while naming the caller's own
// window is accepted. Width 0, height 70000 and x of 2e6 are out of range. A title of 1024 bytes
// is the most allowed, so 1025 is refused.
TEST_F(FrameworkTest, APageCannotActOnAnotherWindowNorPutItOffScreen) {
    EXPECT_EQ(call("plugin:window|hide", R"({"label":"main"})", "doc-docs-a"),
              R"(error:"plugin:window|hide: a page may act on its own window only")");
    EXPECT_TRUE(window("main")->visible());
    EXPECT_EQ(call("plugin:window|hide", R"({"label":"doc-docs-a"})", "doc-docs-a"), "ok:null");
    struct Row {
        const char* command;
        const char* args;
        const char* error;
    };
    const Row rows[] = {
        {"plugin:window|set_size", R"({"width":0,"height":10})", "`width` is out of range"},
        {"plugin:window|set_size", R"({"width":10,"height":70000})", "`height` is out of range"},
        {"plugin:window|set_position", R"({"x":2e6,"y":0})", "`x` is out of range"},
        {"plugin:window|set_title", R"({"title":"01234567890123456789"})", nullptr},
    };
    for (const auto& row : rows) {
        const std::string answer = call(row.command, row.args);
        // A null error marks a row that must succeed.
        if (row.error == nullptr) {
            EXPECT_EQ(answer, "ok:null");
        } else {
            EXPECT_EQ(answer, "error:\"" + std::string(row.command) + ": " + row.error + "\"");
        }
    }
    EXPECT_EQ(call("plugin:window|set_title", R"({"title":")" + std::string(1025, 't') + R"("})"),
              R"(error:"plugin:window|set_title: a title has at most 1024 bytes")");
}

// A call whose arguments' text is long is read off the main thread, which goes on meanwhile: the
// blocking pool's one thread is held by the test, so the text waits there until it is let go.
TEST(FrameworkLongText, IsReadOffTheMainThreadAndAnsweredInItsTurn) {
    // One blocking thread, which HeldPool occupies below, so any work sent to that pool waits
    // until release.
    AppOptions options;
    options.runtime.max_blocking_threads = 1;
    auto headless = platform_headless::make_headless_app({}, options);
    AppHandle app = headless.app;
    install_framework_commands(
        *app, std::make_shared<const FrameworkCommands>(platform_framework_commands(
                  {.name = "Tavro", .version = "0.1.13", .identifier = "inc.qorv.tavro"})));
    ASSERT_TRUE(app->create_window({.label = "main", .title = "Tavro", .url = "app://localhost/"}));
    testing::HeldPool held(app->runtime().blocking_pool());
    auto& page = headless.platform->window("main")->headless_webview();
    // The argument text is longer than kReadInPlaceBytes, so the call is read on the blocking pool
    // rather than where it arrived.
    auto version = page.page_invoke("plugin:app|version",
                                    {R"({"x":")" + std::string(kReadInPlaceBytes, 'a') + R"("})"});
    // This short call must wait behind the long one, since answers keep arrival order.
    auto name = page.page_invoke("plugin:app|name", {"{}"});
    EXPECT_FALSE(version->answered()) << "the long text was read where the call arrived";
    EXPECT_FALSE(name->answered()) << "a later call ran before an earlier one";
    bool main_loop_ran = false;
    // Seeing posted work run shows the main loop keeps going while the long call is held. The
    // 60-second bound only caps the wait.
    app->post_to_main([&] { main_loop_ran = true; });
    headless.platform->loop().run_until([&] { return main_loop_ran; }, std::chrono::seconds(60));
    EXPECT_TRUE(main_loop_ran);
    // After release, waiting for the later call is enough, because the earlier one is answered
    // first.
    held.release();
    headless.platform->loop().run_until([&] { return name->answered(); },
                                        std::chrono::seconds(120));
    ASSERT_TRUE(version->answered());
    ASSERT_TRUE(name->answered());
    EXPECT_EQ(describe_reply(*version->reply()), R"(ok:"0.1.13")");
    EXPECT_EQ(describe_reply(*name->reply()), R"(ok:"Tavro")");
    app->shutdown();
}

}  // namespace
}  // namespace tavro::framework
