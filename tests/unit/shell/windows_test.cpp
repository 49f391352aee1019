// The main window's behaviour and the two window commands, through the real command road on a
// headless application.
#include "shell/windows.h"

#include <gtest/gtest.h>

#include "app/dispatch.h"
#include "config/application_context.h"
#include "shell/window_state.h"
#include "support/road_fixture.h"
#include "support/temp_dir.h"

namespace tavro::shell {
namespace {

using platform::Attention;
using testing::RoadFixture;

// Each test starts the product router on the headless platform and attaches the main window's
// event handlers, so user actions on `main_` and the commands sent by `call` take the same road
// the page uses.
class WindowsTest : public RoadFixture {
protected:
    void SetUp() override {
        start(app::product_router());
        // The headless side of the window the App knows as "main": tests drive user actions
        // through it and read back its visibility, focus and attention.
        main_ = platform_->window("main");
        // These handlers make a user close hide the window rather than destroy it, and let gaining
        // focus clear attention; the close and attention tests below rely on them being attached
        // here.
        attach_main_window_events(app_, app_->window("main"));
    }

    // The page and id go into the JSON text unescaped, so callers pass values without quotes or
    // backslashes, as every case below does.
    std::string open_doc(std::string_view page, std::string_view id) {
        return call("open_doc_window",
                    R"({"page":")" + std::string(page) + R"(","id":")" + std::string(id) + R"("})");
    }

    std::shared_ptr<platform_headless::HeadlessWindow> main_;
};

TEST_F(WindowsTest, ShowMainWindowRestoresShowsAndFocusesInThatOrder) {
    main_->user_minimize();
    ASSERT_TRUE(main_->hide().has_value());
    // Clearing the log drops the minimize and hide recorded above, so the expectation compares
    // only the three steps `show_main_window` takes.
    platform_->log().clear();

    show_main_window(*app_);

    EXPECT_EQ(platform_->log().actions_for("window:main"),
              (std::vector<std::string>{"unminimize", "show", "set_focus"}));
    EXPECT_TRUE(main_->visible());
    EXPECT_FALSE(main_->minimized());
    EXPECT_TRUE(main_->focused());
}

// A refused unminimize and a refused show do not stop the steps after them: focus is still set at
// the end.
TEST_F(WindowsTest, ShowMainWindowGoesOnPastAFailingStep) {
    main_->fail_next_operation("unminimize", "refused");
    main_->fail_next_operation("show", "refused");
    ASSERT_TRUE(main_->hide().has_value());
    show_main_window(*app_);
    EXPECT_TRUE(main_->focused());
}

// A call from another thread only queues the work on the loop; the window stays hidden until
// `run_until_idle` runs it on the main thread.
TEST_F(WindowsTest, ShowMainWindowFromAnotherThreadActsOnTheMainThread) {
    ASSERT_TRUE(main_->hide().has_value());
    std::thread([app = app_] { show_main_window(*app); }).join();
    EXPECT_FALSE(main_->visible()) << "nothing may happen off the main thread";
    platform_->loop().run_until_idle();
    EXPECT_TRUE(main_->visible());
}

TEST_F(WindowsTest, ShowMainWindowWithoutAMainWindowDoesNothing) {
    // With no handler, the close is no longer turned into a hide, so the App drops its "main"
    // window.
    app_->window("main")->set_event_handler({});  // so that the close below destroys it
    main_->user_close();
    ASSERT_EQ(app_->window("main"), nullptr);
    show_main_window(*app_);
    // `window_focused` is called directly here and reports the missing window, while
    // `show_main_window` just returns.
    EXPECT_EQ(testing::describe_reply(window_focused(app_).raw()), "error:\"main window missing\"");
}

// The attached close handler keeps both the window and the process: it is only hidden, and the App
// still finds it by label.
TEST_F(WindowsTest, ClosingTheMainWindowHidesItAndTheProcessGoesOn) {
    main_->user_close();
    EXPECT_FALSE(main_->closed());
    EXPECT_FALSE(main_->visible());
    EXPECT_NE(app_->window("main"), nullptr);
}

// Focus events are handled on the loop, hence `run_until_idle` before each check; only a gain of
// focus resets attention to None.
TEST_F(WindowsTest, GainingFocusEndsAnAttentionRequestAndLosingItDoesNot) {
    ASSERT_TRUE(main_->request_attention(Attention::Critical).has_value());
    main_->user_focus(false);
    platform_->loop().run_until_idle();
    EXPECT_EQ(main_->attention(), Attention::Critical);
    main_->user_focus(true);
    platform_->loop().run_until_idle();
    EXPECT_EQ(main_->attention(), Attention::None);
}

TEST_F(WindowsTest, WindowFocusedAnswersTheMainWindowsFocus) {
    main_->user_focus(true);
    EXPECT_EQ(call("window_focused"), "ok:true");
    main_->user_focus(false);
    EXPECT_EQ(call("window_focused"), "ok:false");
    // `fail_operation` keeps failing every later `is_focused`, and its text becomes the command's
    // error reply.
    main_->fail_operation("is_focused", "no display");
    EXPECT_EQ(call("window_focused"), "error:\"no display\"");
}

// The page is checked before the id, so an empty page with an empty id reports the page. Page
// names match exactly: "Docs" and "doc" are refused.
TEST_F(WindowsTest, OpenDocWindowChecksThePageFirstThenTheId) {
    // 128 characters is accepted and 129 is refused, which fixes the longest id at 128.
    const std::string id128(128, 'a');
    struct Case {
        std::string page, id, reply;
    };
    const Case cases[] = {
        {"Docs", "abc", "error:\"doc window: unknown page\""},
        {"doc", "abc", "error:\"doc window: unknown page\""},
        {"", "", "error:\"doc window: unknown page\""},
        {"slides", "", "error:\"doc window: unknown page\""},
        {"docs", "", "error:\"doc window: bad file id\""},
        {"docs", id128 + "a", "error:\"doc window: bad file id\""},
        {"docs", "a.b", "error:\"doc window: bad file id\""},
        {"docs", "a b", "error:\"doc window: bad file id\""},
        {"docs", "a%2F", "error:\"doc window: bad file id\""},
        {"sheets", id128, "ok:null"},
        {"books", "Az09-_", "ok:null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(open_doc(c.page, c.id), c.reply) << c.page << " / " << c.id;
    }
}

TEST_F(WindowsTest, OpenDocWindowBuildsOneWindowPerDocument) {
    EXPECT_EQ(open_doc("docs", "abc"), "ok:null");
    auto doc = platform_->window("doc-docs-abc");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->options().url, "app://localhost/w/docs/?id=abc");
    EXPECT_EQ(doc->title(), "Tavro Docs");
    EXPECT_EQ(doc->options().size, kDocWindowSize);
    EXPECT_EQ(doc->options().min_size, kDocWindowMinSize);
    EXPECT_EQ(doc->options().placement, platform::Placement::Centred);
    EXPECT_EQ(doc->headless_webview().initialization_scripts(),
              std::vector<std::string>{os_name_script("linux")});
    EXPECT_TRUE(doc->visible());
    EXPECT_TRUE(doc->focused());

    // The same document again: the window comes forward, no second one is built.
    doc->user_minimize();
    ASSERT_TRUE(doc->hide().has_value());
    platform_->log().clear();
    // Reopening an open document reuses the window and brings it forward with the same three steps
    // as the main window.
    EXPECT_EQ(open_doc("docs", "abc"), "ok:null");
    EXPECT_EQ(platform_->log().actions_for("window:doc-docs-abc"),
              (std::vector<std::string>{"unminimize", "show", "set_focus"}));
    // The same id under other pages: windows of their own, titled by page.
    EXPECT_EQ(open_doc("sheets", "abc"), "ok:null");
    EXPECT_EQ(open_doc("books", "abc"), "ok:null");
    EXPECT_EQ(platform_->window("doc-sheets-abc")->title(), "Tavro Sheets");
    EXPECT_EQ(platform_->window("doc-books-abc")->title(), "Tavro Books");
    // Four windows: main plus one for each page that "abc" was opened under.
    EXPECT_EQ(platform_->window_manager().all().size(), 4u);
}

TEST_F(WindowsTest, OpenDocWindowReportsFocusAndBuildFailures) {
    ASSERT_EQ(open_doc("docs", "abc"), "ok:null");
    auto doc = platform_->window("doc-docs-abc");
    doc->fail_next_operation("unminimize", "ignored");
    doc->fail_next_operation("show", "ignored");
    doc->fail_next_operation("set_focus", "focus refused");
    // Failures of unminimize and show are passed over, but a refused `set_focus` becomes the
    // reply.
    EXPECT_EQ(open_doc("docs", "abc"), "error:\"focus refused\"");

    platform_->window_manager().fail_next_create("no more windows");
    // A failure to create the window is returned as the error text.
    EXPECT_EQ(open_doc("docs", "other"), "error:\"no more windows\"");
}

TEST_F(WindowsTest, AClosedDocumentWindowIsBuiltAnewWithItsLastGeometry) {
    tavro::testing::TempDir folder;
    // Geometry is remembered only once a `WindowStates` store is managed by the App; it keeps its
    // file in the temporary folder.
    app_->manage(std::make_shared<WindowStates>(folder.path() / kWindowStateFileName));
    ASSERT_EQ(open_doc("docs", "abc"), "ok:null");
    auto first = platform_->window("doc-docs-abc");
    const platform::WindowGeometry moved{40, 50, 700, 500, false};
    ASSERT_TRUE(first->set_geometry(moved).has_value());
    // Unlike the main window, a document window really closes, so the next open has to build a new
    // one.
    first->user_close();
    EXPECT_TRUE(first->closed());

    ASSERT_EQ(open_doc("docs", "abc"), "ok:null");
    auto second = platform_->window("doc-docs-abc");
    ASSERT_NE(second, first);
    // 700 x 500 is above the document window's minimum, so it comes back unchanged.
    EXPECT_EQ(second->geometry().value(), moved);
}

TEST_F(WindowsTest, DocumentWindowsCarryTheDefaultIconWhenTheAppHasOne) {
    // An App without a default icon (the fixture's) builds windows without one.
    ASSERT_EQ(open_doc("docs", "plain"), "ok:null");
    EXPECT_EQ(platform_->window("doc-docs-plain")->options().icon, std::nullopt);

    // The generated context can fail, and its error text is shown if it does.
    auto context = config::generated_context();
    ASSERT_TRUE(context.has_value()) << context.error();
    app_->manage(std::make_shared<DefaultWindowIcon>(DefaultWindowIcon{context->window_icon}));
    for (std::string_view page : {"docs", "sheets", "books"}) {
        ASSERT_EQ(open_doc(page, "iconic"), "ok:null");
        auto doc = platform_->window(doc_window_label(page, "iconic"));
        EXPECT_EQ(doc->options().icon, context->window_icon) << page;
    }
}

TEST(WindowOptionsTest, TheMainWindowDefinitionBecomesAHiddenWindowOfTheAppOrigin) {
    config::WindowDefinition definition;
    definition.label = "main";
    definition.title = "Tavro";
    definition.url = "channel/";
    definition.width = 1280;
    definition.height = 800;
    definition.min_width = 960;
    definition.min_height = 600;
    definition.center = true;
    definition.drag_drop_enabled = false;
    definition.zoom_hotkeys_enabled = true;
    definition.background_color = config::Color{13, 13, 16, 255};
    definition.background_throttling = config::BackgroundThrottling::Disabled;

    auto options = window_options_from_definition(definition);
    ASSERT_TRUE(options.has_value()) << options.error();
    EXPECT_EQ(options->label, "main");
    EXPECT_EQ(options->url, "app://localhost/channel/");
    EXPECT_EQ(options->size, (platform::LogicalSize{1280, 800}));
    EXPECT_EQ(options->min_size, (platform::LogicalSize{960, 600}));
    EXPECT_EQ(options->placement, platform::Placement::Centred);
    EXPECT_EQ(options->visibility, platform::Visibility::Hidden);
    EXPECT_EQ(options->background, (platform::Rgba{13, 13, 16, 255}));
    EXPECT_EQ(options->drag_and_drop, platform::DragAndDrop::Disabled);
    EXPECT_EQ(options->zoom_hotkeys, platform::ZoomHotkeys::Enabled);
    EXPECT_EQ(options->background_throttling, platform::BackgroundThrottling::Disabled);
}

TEST(WindowOptionsTest, AppUrlResolvesPathsAndKeepsAbsoluteUrls) {
    EXPECT_EQ(app_url("channel/").value(), "app://localhost/channel/");
    EXPECT_EQ(app_url("/w/docs/?id=a").value(), "app://localhost/w/docs/?id=a");
    EXPECT_EQ(app_url("index.html").value(), "app://localhost/index.html");
    EXPECT_EQ(app_url("https://tavro.im/x").value(), "https://tavro.im/x");
}

// The name is written as a JSON string, so a quote inside it becomes \" and the script stays a
// single statement.
TEST(WindowOptionsTest, TheOsNameScriptIsOneStatementWithAJsonString) {
    EXPECT_EQ(os_name_script("windows"),
              R"((window.__TAVRO__ = window.__TAVRO__ || {}).os = "windows";)");
    EXPECT_EQ(os_name_script("a\"b"),
              R"((window.__TAVRO__ = window.__TAVRO__ || {}).os = "a\"b";)");
}

}  // namespace
}  // namespace tavro::shell
