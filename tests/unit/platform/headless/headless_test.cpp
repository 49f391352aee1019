/*
 * Exercises HeadlessPlatform, a desktop backend that runs without a display, records each backend
 * call in a log keyed by subject ("window:main", "tray:main", "webview:main"), and keeps state
 * that the tests read back. Failures, dialog answers and held reveals can be scripted, and user
 * actions such as focus, minimise, close, tray clicks and page navigation can be triggered from
 * the test. Window events reach handlers only when the platform's HeadlessMainLoop runs posted
 * work. The loop is also tested on its own: it waits for work posted from other threads and ends
 * on quit with an exit code.
 */
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/headless/headless_platform.h"

namespace tavro::platform_headless {
namespace {

using namespace std::chrono_literals;
using platform::Attention;

class HeadlessTest : public ::testing::Test {
protected:
    // Every fixture test starts with a window labelled "main", whose "create" entry is always the
    // first in its log.
    void SetUp() override {
        auto created = desktop.window_manager().create(
            {.label = "main", .title = "Tavro", .url = "app://localhost/", .hooks = {}}, [] {});
        ASSERT_TRUE(created);
        main = desktop.window("main");
    }

    HeadlessPlatform desktop;
    std::shared_ptr<HeadlessWindow> main;
};

// user_minimize acts as the user, not the backend, so it adds no log entry; the log starts with
// "create" from SetUp.
TEST_F(HeadlessTest, WindowOperationsAreRecordedInOrderWithTheirState) {
    main->user_minimize();
    ASSERT_TRUE(main->hide());
    ASSERT_TRUE(main->unminimize());
    ASSERT_TRUE(main->show());
    ASSERT_TRUE(main->set_focus());
    ASSERT_TRUE(main->request_attention(Attention::Critical));
    ASSERT_TRUE(
        main->set_overlay(platform::OverlayBadge{{16, 16, std::vector<std::uint8_t>(1024)}, 3}));
    ASSERT_TRUE(main->set_overlay(std::nullopt));
    EXPECT_EQ(desktop.log().actions_for("window:main"),
              (std::vector<std::string>{"create", "hide", "unminimize", "show", "set_focus",
                                        "request_attention", "set_overlay", "set_overlay"}));
    // Indices follow the action list above: 5 is request_attention, and 6 and 7 are the two
    // set_overlay calls, recorded as the badge count and then as "none" for the cleared overlay.
    const auto entries = desktop.log().entries_for("window:main");
    EXPECT_EQ(entries[5].detail, "critical");
    EXPECT_EQ(entries[6].detail, "count=3");
    EXPECT_EQ(entries[7].detail, "none");
    EXPECT_TRUE(main->visible());
    EXPECT_FALSE(main->minimized());
    EXPECT_TRUE(*main->is_focused());
    EXPECT_EQ(main->attention(), Attention::Critical);
    EXPECT_FALSE(main->overlay().has_value());
}

// fail_next_operation fails a single call and then clears itself; fail_operation keeps failing
// until it is given nullopt.
TEST_F(HeadlessTest, ScriptedFailuresFailOnceOrUntilCleared) {
    main->fail_next_operation("set_focus", "focus refused");
    EXPECT_EQ(main->set_focus().error(), "focus refused");
    EXPECT_TRUE(main->set_focus());
    main->fail_operation("is_focused", "no answer");
    EXPECT_EQ(main->is_focused().error(), "no answer");
    main->fail_operation("is_focused", std::nullopt);
    EXPECT_TRUE(main->is_focused());
}

// The error text of an outcome, or empty when it succeeded.
template <class T>
std::string error_of(const Result<T>& outcome) {
    return outcome ? std::string() : outcome.error();
}

// Each row calls one Window or webview operation after the user has closed the window and expects
// the same "window closed" error from all of them. The tick event is prepared while the window is
// still open.
TEST_F(HeadlessTest, EveryOperationOfAClosedWindowAnswersWindowClosed) {
    struct Row {
        const char* operation;
        std::function<std::string(platform::Window&)> call;
    };
    const platform::WindowGeometry geometry{10, 20, 640, 480, false};
    const auto tick = desktop.window_manager().event_preparer()("tick", "null");
    const std::vector<Row> rows = {
        {"show", [](auto& w) { return error_of(w.show()); }},
        {"hide", [](auto& w) { return error_of(w.hide()); }},
        {"unminimize", [](auto& w) { return error_of(w.unminimize()); }},
        {"set_focus", [](auto& w) { return error_of(w.set_focus()); }},
        {"is_focused", [](auto& w) { return error_of(w.is_focused()); }},
        {"is_visible", [](auto& w) { return error_of(w.is_visible()); }},
        {"is_minimized", [](auto& w) { return error_of(w.is_minimized()); }},
        {"close", [](auto& w) { return error_of(w.close()); }},
        {"set_title", [](auto& w) { return error_of(w.set_title("Later")); }},
        {"request_attention",
         [](auto& w) { return error_of(w.request_attention(Attention::Critical)); }},
        {"set_overlay", [](auto& w) { return error_of(w.set_overlay(std::nullopt)); }},
        {"geometry", [](auto& w) { return error_of(w.geometry()); }},
        {"set_geometry", [&](auto& w) { return error_of(w.set_geometry(geometry)); }},
        {"webview.url", [](auto& w) { return error_of(w.webview().url()); }},
        {"webview.navigate",
         [](auto& w) { return error_of(w.webview().navigate("app://localhost/later")); }},
        {"webview.reload", [](auto& w) { return error_of(w.webview().reload()); }},
        {"webview.evaluate_script",
         [](auto& w) { return error_of(w.webview().evaluate_script("1")); }},
        {"webview.deliver_event",
         [&](auto& w) { return error_of(w.webview().deliver_event(*tick)); }},
    };
    // A scripted failure must not hide that the window is gone.
    main->fail_operation("is_focused", "no answer");
    main->user_close();
    ASSERT_TRUE(main->closed());
    // The log is taken after the close, so any entry the rows add would show up as a difference.
    const auto window_log = desktop.log().actions_for("window:main");

    // The rows call through the platform::Window interface, so the closed check is tested on the
    // path the rest of the program uses.
    platform::Window& window = *main;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.operation);
        EXPECT_EQ(row.call(window), "window closed");
    }
    // None of them reached the backend.
    EXPECT_EQ(desktop.log().actions_for("window:main"), window_log);
    EXPECT_TRUE(desktop.log().actions_for("webview:main").empty());
    EXPECT_TRUE(main->headless_webview().evaluated_scripts().empty());
    EXPECT_TRUE(main->headless_webview().delivered_events().empty());
}

// user_focus only queues the event: nothing arrives until run_until_idle. Focusing the other
// window afterwards sends Unfocused to main.
TEST_F(HeadlessTest, FocusEventsArriveThroughTheLoop) {
    std::vector<platform::WindowEvent::Kind> events;
    main->set_event_handler([&](platform::WindowEvent& event) { events.push_back(event.kind); });
    auto other = desktop.window_manager().create({.label = "doc-docs-1"}, [] {});
    ASSERT_TRUE(other);
    main->user_focus(true);
    EXPECT_TRUE(events.empty());
    desktop.loop().run_until_idle();
    ASSERT_TRUE((*other)->set_focus());
    desktop.loop().run_until_idle();
    EXPECT_EQ(events, (std::vector{platform::WindowEvent::Kind::Focused,
                                   platform::WindowEvent::Kind::Unfocused}));
    EXPECT_FALSE(main->focused());
}

TEST_F(HeadlessTest, WebviewHooksDecideNavigationNewWindowsAndDownloads) {
    std::vector<std::string> external;
    auto created = desktop.window_manager().create(
        {.label = "doc-docs-2",
         .url = "app://localhost/w/docs/?id=2",
         .initialization_scripts = {"window.__os = \"linux\";"},
         .hooks = {.on_navigation =
                       [](std::string_view url) {
                           return url.starts_with("app://") ? platform::NavigationDecision::Allow
                                                            : platform::NavigationDecision::Cancel;
                       },
                   .on_new_window = [&](std::string_view url) { external.emplace_back(url); },
                   .on_download_requested =
                       [](platform::DownloadEvent, platform::DownloadDecision decide) {
                           std::move(decide)("/tmp/safe.pdf");
                       }}},
        [] {});
    ASSERT_TRUE(created);
    auto& webview = desktop.window("doc-docs-2")->headless_webview();
    EXPECT_EQ(webview.initialization_scripts(),
              std::vector<std::string>{"window.__os = \"linux\";"});
    // A cancelled navigation leaves the URL as it was; an allowed one replaces it.
    EXPECT_EQ(webview.page_navigate("https://example.com/"), platform::NavigationDecision::Cancel);
    EXPECT_EQ(*webview.url(), "app://localhost/w/docs/?id=2");
    EXPECT_EQ(webview.page_navigate("app://localhost/next"), platform::NavigationDecision::Allow);
    EXPECT_EQ(*webview.url(), "app://localhost/next");
    webview.page_open_window("https://example.com/x");
    EXPECT_EQ(external, std::vector<std::string>{"https://example.com/x"});
    const platform::DownloadEvent download{.source_url = "https://h/f.pdf",
                                           .destination = "/proposed"};
    // destination() holds a present outer value once a decision is made; an inner nullopt is a
    // refusal, as the main window's answer without a hook shows below.
    EXPECT_EQ(webview.page_download(download)->destination(),
              std::optional<std::optional<std::string>>("/tmp/safe.pdf"));
    // The main window has no download hook: downloads there are refused.
    EXPECT_EQ(main->headless_webview().page_download(download)->destination(),
              std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
}

// The handler echoes the request URL as the body; a second registration of the same scheme is
// refused, and a URL of a scheme nobody registered gets a 404.
TEST_F(HeadlessTest, SchemeRequestsReachTheirHandler) {
    ASSERT_TRUE(desktop.window_manager().register_scheme(
        "app", [](platform::SchemeRequest request, platform::SchemeResponder respond) {
            std::move(respond)({200,
                                {{"content-type", "text/plain"}},
                                platform::Bytes(request.url.begin(), request.url.end())});
        }));
    EXPECT_FALSE(desktop.window_manager().register_scheme("app", {}));
    auto& webview = main->headless_webview();
    auto ok = webview.page_fetch({.method = "GET", .url = "app://localhost/a"});
    const auto response = ok->response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(std::string(response->body.begin(), response->body.end()), "app://localhost/a");
    EXPECT_EQ(webview.page_fetch({.method = "GET", .url = "other://x"})->response()->status, 404);
}

// A second tray with an existing id is refused. Once fail_updates is set, an update returns that
// error and leaves the previous tooltip in place.
TEST_F(HeadlessTest, TrayRecordsUpdatesAndForwardsMenuChoices) {
    std::vector<std::string> chosen;
    std::vector<platform::TrayClick> clicks;
    auto tray = desktop.tray().create(
        {.id = "main",
         .tooltip = "Tavro",
         .icon = std::nullopt,
         .menu = {{"open", "Open Tavro"}, {"quit", "Quit Tavro"}},
         .menu_on_left_click = platform::TrayOptions::MenuOnLeftClick::DoNotOpen,
         .on_menu = [&](std::string_view id) { chosen.emplace_back(id); },
         .on_click = [&](platform::TrayClick c) { clicks.push_back(c); }});
    ASSERT_TRUE(tray);
    EXPECT_FALSE(desktop.tray().create({.id = "main"}));
    auto icon = desktop.tray_host().find_headless("main");
    ASSERT_TRUE((*tray)->set_tooltip("Tavro: 2 unread"));
    ASSERT_TRUE(
        (*tray)->set_icon(RgbaImage{32, 32, std::vector<std::uint8_t>(32 * 32 * 4)}, nullptr));
    EXPECT_EQ(icon->tooltip(), "Tavro: 2 unread");
    EXPECT_EQ(icon->icon()->width, 32u);
    icon->choose_menu_item("quit");
    icon->click(platform::TrayClick::Middle);
    EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
    EXPECT_EQ(clicks, std::vector{platform::TrayClick::Middle});
    EXPECT_EQ(desktop.log().actions_for("tray:main"),
              (std::vector<std::string>{"create", "set_tooltip", "set_icon"}));
    icon->fail_updates("no tray");
    EXPECT_EQ((*tray)->set_tooltip("x").error(), "no tray");
    EXPECT_EQ(icon->tooltip(), "Tavro: 2 unread");
}

// show answers before it returns, so answers can be checked right after the call. A click may come
// from another thread; a click without a token passes "" and a click on an index never shown
// returns false.
TEST_F(HeadlessTest, ToastsAreRecordedAndClicksRunTheirCallback) {
    std::vector<std::string> tokens;
    std::vector<Status> answers;
    const auto answered = [&](Status status) { answers.push_back(std::move(status)); };
    desktop.notifier().show(
        {.app_id = "inc.qorv.tavro",
         .title = "Hello",
         .body = "",
         .sound = platform::ToastSound::Silent,
         .on_activated = [&](std::string_view token) { tokens.emplace_back(token); }},
        answered);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0]);
    const auto shown = desktop.toasts().shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].app_id, "inc.qorv.tavro");
    EXPECT_EQ(shown[0].title, "Hello");
    EXPECT_EQ(shown[0].sound, platform::ToastSound::Silent);
    std::thread clicker([&] { EXPECT_TRUE(desktop.toasts().click(0, "token-1")); });
    clicker.join();
    EXPECT_TRUE(desktop.toasts().click(0));
    EXPECT_EQ(tokens, (std::vector<std::string>{"token-1", ""}));
    EXPECT_FALSE(desktop.toasts().click(1));
    // After fail_shows, a show answers with that error and is not added to shown().
    desktop.toasts().fail_shows("Could not connect: No such file or directory");
    desktop.notifier().show({.title = "x"}, answered);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].error(), "Could not connect: No such file or directory");
    EXPECT_EQ(desktop.toasts().shown().size(), 1u);
}

// Scripted answers are used first in, first out: a path, then a cancel. The third request finds
// the script empty and gets an error.
TEST_F(HeadlessTest, SaveDialogAnswersFromItsScriptInOrder) {
    desktop.save_dialogs().script_answer(std::optional<std::filesystem::path>("/tmp/a.pdf"));
    desktop.save_dialogs().script_answer(std::optional<std::filesystem::path>());
    std::vector<platform::SaveDialogAnswer> answers;
    for (int i = 0; i < 3; ++i) {
        desktop.dialogs().show_save_dialog(
            {.suggested_name = "report.pdf", .start_folder = std::filesystem::path("/dl")},
            [&](platform::SaveDialogAnswer answer) { answers.push_back(std::move(answer)); });
    }
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(**answers[0], "/tmp/a.pdf");
    EXPECT_FALSE(answers[1]->has_value());  // cancelled
    EXPECT_EQ(answers[2].error(), "headless dialog: no answer scripted");
    EXPECT_EQ(desktop.save_dialogs().requests()[0].suggested_name, "report.pdf");
}

// fail_calls sets an error for the calls that follow until it is given nullopt; hold_reveals keeps
// reveal callbacks waiting until release_reveals answers them.
TEST_F(HeadlessTest, OpenerRecordsAndCanFail) {
    std::vector<Status> reveals;
    const auto reveal = [&](const char* path) {
        desktop.opener().reveal_path(path, [&](Status done) { reveals.push_back(done); });
    };
    std::vector<Status> opened;
    desktop.opener().open_url("https://example.com/help",
                              [&](Status done) { opened.push_back(std::move(done)); });
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0]);
    reveal("/tmp/a.pdf");
    EXPECT_EQ(desktop.recording_opener().opened_urls(),
              std::vector<std::string>{"https://example.com/help"});
    EXPECT_EQ(desktop.recording_opener().revealed_paths()[0], "/tmp/a.pdf");
    desktop.recording_opener().fail_calls("no file manager");
    reveal("/x");
    ASSERT_EQ(reveals.size(), 2u);
    EXPECT_TRUE(reveals[0]);
    EXPECT_EQ(reveals[1].error(), "no file manager");
    // A held reveal is answered when it is let go.
    desktop.recording_opener().fail_calls(std::nullopt);
    desktop.recording_opener().hold_reveals();
    reveal("/tmp/b.pdf");
    EXPECT_EQ(reveals.size(), 2u);
    EXPECT_EQ(desktop.recording_opener().waiting_reveals(), 1u);
    desktop.recording_opener().release_reveals();
    ASSERT_EQ(reveals.size(), 3u);
    EXPECT_TRUE(reveals[2]);
    EXPECT_EQ(desktop.recording_opener().revealed_paths().back(), "/tmp/b.pdf");
}

// Removing a secret that is already gone still succeeds, so both removes log "removed". With
// fail_calls set, get answers an Unavailable error that carries the scripted message.
TEST_F(HeadlessTest, CredentialStoreKeepsSecretsPerServiceAndAccount) {
    auto& store = desktop.credentials();
    std::vector<std::string> log;
    store.set("inc.qorv.tavro", "session-store-key", "c2VjcmV0",
              [&](Status s) { log.push_back(s ? "set" : s.error()); });
    store.get("inc.qorv.tavro", "session-store-key", [&](platform::CredentialStore::GetAnswer a) {
        log.push_back(a && *a ? **a : "missing");
    });
    store.get("inc.qorv.tavro", "other", [&](platform::CredentialStore::GetAnswer a) {
        log.push_back(a && !*a ? "none" : "unexpected");
    });
    store.remove("inc.qorv.tavro", "session-store-key",
                 [&](Status s) { log.push_back(s ? "removed" : s.error()); });
    store.remove("inc.qorv.tavro", "session-store-key",
                 [&](Status s) { log.push_back(s ? "removed" : s.error()); });
    desktop.memory_credentials().fail_calls("no keyring");
    store.get("inc.qorv.tavro", "session-store-key", [&](platform::CredentialStore::GetAnswer a) {
        const bool unavailable =
            !a && a.error().kind == platform::CredentialError::Kind::Unavailable;
        log.push_back(unavailable ? a.error().message : "unexpected");
    });
    EXPECT_EQ(log, (std::vector<std::string>{"set", "c2VjcmV0", "none", "removed", "removed",
                                             "no keyring"}));
}

// Downloads is left unconfigured, so it answers a named error until set_downloads gives it a
// value.
TEST(HeadlessFolders, ConfiguredOrReportedMissing) {
    HeadlessPlatform desktop({.app_data_base = "/tmp/data", .downloads = std::nullopt});
    EXPECT_EQ(*desktop.known_folders().app_data_base(), "/tmp/data");
    EXPECT_EQ(desktop.known_folders().downloads().error(),
              "known folder not configured: downloads");
    desktop.folders().set_downloads("/tmp/dl");
    EXPECT_EQ(*desktop.known_folders().downloads(), "/tmp/dl");
}

// Writes the user.xdg.origin.url extended attribute; on a file system without user attributes the
// test checks only the error text, and a missing file must fail with the system's message.
TEST(HeadlessFileMarks, WritesTheOriginAttributeOrReportsWhy) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("tavro-marks-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto file = folder / "f.pdf";
    std::ofstream(file) << "x";
    HeadlessPlatform desktop;
    auto marked = desktop.file_marks().mark_downloaded(file, "https://example.com/f.pdf");
    if (!marked) {
        // A file system without user extended attributes: the error says so and nothing else
        // breaks.
        EXPECT_TRUE(marked.error().starts_with("set user.xdg.origin.url: ")) << marked.error();
    } else {
        char value[256] = {};
        const auto size = ::getxattr(file.c_str(), "user.xdg.origin.url", value, sizeof value);
        // getxattr returns -1 on failure, which is clamped to an empty string so the comparison
        // fails cleanly.
        EXPECT_EQ(std::string(value, size > 0 ? size : 0), "https://example.com/f.pdf");
    }
    auto missing = desktop.file_marks().mark_downloaded(folder / "absent", "https://e/");
    EXPECT_EQ(missing.error(), "set user.xdg.origin.url: No such file or directory");
    std::filesystem::remove_all(folder);
}

// run_until returns true once the predicate holds, with work posted from another thread waking it,
// and false when the time runs out first.
TEST(HeadlessMainLoop, RunUntilWaitsForWorkFromOtherThreads) {
    HeadlessMainLoop loop;
    bool done = false;
    std::thread worker([&] {
        std::this_thread::sleep_for(10ms);
        loop.post([&] { done = true; });
    });
    EXPECT_TRUE(loop.run_until([&] { return done; }, 5s));
    worker.join();
    EXPECT_FALSE(loop.run_until([] { return false; }, 10ms));
}

// Both tasks are posted before run; the second quits with 7, which run returns and exit_code
// keeps.
TEST(HeadlessMainLoop, QuitFromAnotherThreadEndsRun) {
    HeadlessMainLoop loop;
    std::vector<int> ran;
    loop.post([&] { ran.push_back(1); });
    std::thread quitter([&] {
        loop.post([&] {
            ran.push_back(2);
            loop.quit(7);
        });
    });
    quitter.join();
    EXPECT_EQ(loop.run(), 7);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(loop.exit_code(), 7);
}

// A quit asked for while the loop is not running, between two runs of its tasks (a command
// answered on a worker), ends the next run at once with its code; the task after it stays unrun.
TEST(HeadlessMainLoop, AQuitBeforeTheRunEndsItAtOnce) {
    // The quit(3) lands between runs, so the next run ends at once with 3, and the task that would
    // quit with 4 never runs.
    HeadlessMainLoop loop;
    bool later_ran = false;
    EXPECT_TRUE(loop.run_until([] { return true; }, 5s));
    std::thread quitter([&] { loop.quit(3); });
    quitter.join();
    loop.post([&] {
        later_ran = true;
        loop.quit(4);
    });
    EXPECT_EQ(loop.run(), 3);
    EXPECT_FALSE(later_ran);
}

}  // namespace
}  // namespace tavro::platform_headless
