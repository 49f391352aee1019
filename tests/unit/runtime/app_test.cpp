/*
 * Exercises App on the headless platform, where nothing posted to the main thread runs until a
 * test pumps the loop with run_until_idle or run_until, so each test can check state before and
 * after delivery. The cases cover the state registry keyed by type, main-thread posting and call
 * turns kept in order per line, the window registry and close handling, event emission
 * (serialising counts, ordering, which thread makes each event ready, targeting), command calls
 * and their responders, and how App ends. Each test gets its own fixture, and TearDown shuts its
 * App down.
 */
#include "runtime/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/headless/headless_platform.h"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using platform_headless::HeadlessApp;

// Used only as a type key for manage and try_state; the route value shows which instance was kept.
struct PendingRoute {
    std::string route;
};
// A second state type, so a lookup of one type can be told apart from the other.
struct SavedFiles {
    int count = 0;
};

class AppTest : public ::testing::Test {
protected:
    // Shuts the App down after every test, including one that stopped early on a failed assertion.
    void TearDown() override { fixture.app->shutdown(); }

    // A failed creation is recorded with its error text and gives nullptr, so the test goes on and
    // later checks fail on their own.
    std::shared_ptr<platform::Window> open(const std::string& label) {
        auto window =
            fixture.app->create_window({.label = label, .title = label, .url = "app://localhost/"});
        EXPECT_TRUE(window) << (window ? "" : window.error());
        return window ? *window : nullptr;
    }

    // The fixture must stay declared before app and desktop: members start in declaration order,
    // and both references bind to objects the fixture owns.
    HeadlessApp fixture = platform_headless::make_headless_app();
    App& app = *fixture.app;
    platform_headless::HeadlessPlatform& desktop = *fixture.platform;
};

// The first registration of a type wins. A second one of the same type, and a null pointer, are
// both refused with a line on stderr, and stderr is captured around just those two calls.
TEST_F(AppTest, StatesAreFoundByTypeAndRegisteredOnce) {
    EXPECT_EQ(app.try_state<PendingRoute>(), nullptr);
    auto first = std::make_shared<PendingRoute>(PendingRoute{"/a"});
    app.manage(first);
    ::testing::internal::CaptureStderr();
    app.manage(std::make_shared<PendingRoute>(PendingRoute{"/b"}));
    app.manage(std::shared_ptr<SavedFiles>());
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find("was not registered: one is registered already, and it stays"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("was not registered: it is null"), std::string::npos) << lines;
    EXPECT_EQ(app.try_state<PendingRoute>(), first);
    EXPECT_EQ(app.try_state<SavedFiles>(), nullptr);
}

// Eight threads doing 2000 lookups each must all see SavedFiles and no PendingRoute, so found must
// reach 16000.
TEST_F(AppTest, StateLookupsFromManyThreads) {
    app.manage(std::make_shared<SavedFiles>());
    std::atomic<int> found = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (app.try_state<SavedFiles>() && !app.try_state<PendingRoute>()) ++found;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(found.load(), 8 * 2000);
}

// Tasks from the main thread are posted before the other thread starts, and that thread is joined
// before the loop runs. Posting order is therefore 0 to 9, and nothing runs until run_until_idle.
TEST_F(AppTest, MainThreadTasksRunInPostingOrder) {
    std::vector<int> order;
    std::vector<std::thread> posters;
    // Each poster's own tasks keep their order; one poster on the main thread too.
    for (int i = 0; i < 5; ++i) app.post_to_main([&order, i] { order.push_back(i); });
    std::thread other([&] {
        EXPECT_FALSE(app.is_main_thread());
        for (int i = 5; i < 10; ++i) app.post_to_main([&order, i] { order.push_back(i); });
    });
    other.join();
    EXPECT_TRUE(app.is_main_thread());
    desktop.loop().run_until_idle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Turns run in the order they were taken, whatever order they are filled in and from whichever
// thread; a turn given up lets the next one go, and one waiting holds up every turn after it.
TEST_F(AppTest, CallTurnsRunInTheOrderTheyWereTaken) {
    // A turn is taken on a named line and filled later from any thread; its task runs on the main
    // thread only after every earlier turn on that line has run or been given up.
    MainTurns& turns = app.call_turns();
    EXPECT_TRUE(turns.none_waiting("main"));
    std::vector<int> order;
    std::vector<MainTurns::Turn> taken;
    for (int i = 0; i < 5; ++i) taken.push_back(turns.take("main"));
    EXPECT_FALSE(turns.none_waiting("main"));
    // Turns 3 and 1 are filled off the main thread, but nothing may run yet because turn 0 is
    // still unfilled.
    std::thread([&] {
        std::move(taken[3]).fill([&order] { order.push_back(3); });
        std::move(taken[1]).fill([&order] { order.push_back(1); });
    }).join();
    desktop.loop().run_until_idle();
    EXPECT_TRUE(order.empty()) << "a turn ran before the first one was filled";
    std::move(taken[0]).fill([&order] { order.push_back(0); });
    { MainTurns::Turn given_up = std::move(taken[2]); }
    desktop.loop().run_until_idle();
    // Filling turn 0 releases 0 and then 1. Turn 2 was given up, so 3 runs too, and 4 still holds
    // its place, so the line is not yet empty.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
    EXPECT_FALSE(turns.none_waiting("main"));
    std::move(taken[4]).fill([&order] { order.push_back(4); });
    desktop.loop().run_until_idle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
    EXPECT_TRUE(turns.none_waiting("main"));
}

// Each line keeps its own order and waits for no other: a turn waiting in one line holds up the
// turns after it in that line only.
TEST_F(AppTest, CallTurnsOfOneLineDoNotWaitForAnother) {
    // Two lines are interleaved. The doc-a turns run while main is still blocked on its unfilled
    // first turn, and main then runs 1 before 2 although 2 was filled first.
    MainTurns& turns = app.call_turns();
    std::vector<std::string> order;
    auto main_first = turns.take("main");
    auto doc_first = turns.take("doc-a");
    auto main_second = turns.take("main");
    auto doc_second = turns.take("doc-a");
    EXPECT_FALSE(turns.none_waiting("doc-a"));
    // A line that was never used reports nobody waiting.
    EXPECT_TRUE(turns.none_waiting("doc-b"));
    std::move(main_second).fill([&order] { order.emplace_back("main 2"); });
    std::move(doc_second).fill([&order] { order.emplace_back("doc 2"); });
    std::move(doc_first).fill([&order] { order.emplace_back("doc 1"); });
    desktop.loop().run_until_idle();
    EXPECT_EQ(order, (std::vector<std::string>{"doc 1", "doc 2"}));
    EXPECT_TRUE(turns.none_waiting("doc-a"));
    EXPECT_FALSE(turns.none_waiting("main"));
    std::move(main_first).fill([&order] { order.emplace_back("main 1"); });
    desktop.loop().run_until_idle();
    EXPECT_EQ(order, (std::vector<std::string>{"doc 1", "doc 2", "main 1", "main 2"}));
    EXPECT_TRUE(turns.none_waiting("main"));
}

// Called on the main thread, the task runs before run_or_post returns. Called from another thread,
// it is only posted and runs when the loop is pumped.
TEST_F(AppTest, RunOrPostRunsAtOnceOnTheMainThreadAndPostsFromElsewhere) {
    std::vector<std::string> ran;
    app.run_or_post([&ran] { ran.push_back("main"); });
    EXPECT_EQ(ran, std::vector<std::string>{"main"});
    std::thread other([&] { app.run_or_post([&ran] { ran.push_back("other"); }); });
    other.join();
    EXPECT_EQ(ran, std::vector<std::string>{"main"});
    desktop.loop().run_until_idle();
    EXPECT_EQ(ran, (std::vector<std::string>{"main", "other"}));
}

// A debug build stops a main-thread-only function called from elsewhere, naming it: the App's own,
// and a window's operations, which the window's front checks for every backend (closed or not).
TEST_F(AppTest, AMainThreadFunctionCalledOffItStopsADebugBuild) {
#ifdef NDEBUG
    // The death checks below need the debug-only assertion, so a release build skips them.
    GTEST_SKIP() << "the check is compiled into debug builds only";
#endif
    // Death statements here start threads, which the threadsafe style tolerates by re-running the
    // test binary for each one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto main = open("main");
    auto closed = open("doc-closed");
    ASSERT_TRUE(main && closed);
    // The window is closed the way a user would close it, and the loop is pumped so the close is
    // processed; after that, its handle reports kWindowClosedText.
    desktop.window("doc-closed")->user_close();
    desktop.loop().run_until_idle();
    ASSERT_EQ(closed->show().error(), platform::kWindowClosedText);

    // Each case pairs the name the failure message must contain with a call made off the main
    // thread.
    struct Case {
        const char* function;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"set_permission_check", [&] { app.set_permission_check(nullptr); }},
        {"Window::show", [&] { (void)main->show(); }},
        {"Window::set_title", [&] { (void)main->set_title("elsewhere"); }},
        {"Window::geometry", [&] { (void)main->geometry(); }},
        {"Window::is_visible", [&] { (void)closed->is_visible(); }},
    };
    // Each call runs on a fresh thread joined inside the death statement. The expected output is
    // the function name followed by "main thread only", and the closed window is checked just like
    // the open one.
    for (const Case& off_main : cases) {
        EXPECT_DEATH(
            {
                std::thread other(off_main.call);
                other.join();
            },
            std::string(off_main.function) + ".*main thread only")
            << off_main.function;
    }
}

// exit(3) posted as a task makes run return 3. A task posted after run has returned never runs,
// even when the loop is pumped.
TEST_F(AppTest, RunEndsWithTheExitCodeAndDropsLaterTasks) {
    bool ran_late = false;
    app.post_to_main([&] { app.exit(3); });
    EXPECT_EQ(app.run(), 3);
    app.post_to_main([&] { ran_late = true; });
    desktop.loop().run_until_idle();
    EXPECT_FALSE(ran_late);
}

// Hops one step to the main thread through main_thread().run, notes whether it really ran there,
// and gives back the window count.
Awaitable<int> count_windows_on_main(App& app, std::atomic<bool>& was_main) {
    co_return co_await app.main_thread().run([&] {
        was_main = app.is_main_thread();
        return static_cast<int>(app.windows().size());
    });
}

// The coroutine is spawned on the runtime's executor, but its step needs the main thread, so the
// test pumps the loop until the future is ready or five seconds pass. With one window open, the
// result is 1.
TEST_F(AppTest, ACoroutineRunsOneStepOnTheMainThread) {
    open("main");
    std::atomic<bool> was_main = false;
    auto result = boost::asio::co_spawn(
        app.runtime().executor(), count_windows_on_main(app, was_main), boost::asio::use_future);
    ASSERT_TRUE(desktop.loop().run_until(
        [&] { return result.wait_for(0ms) == std::future_status::ready; }, 5s));
    EXPECT_EQ(result.get(), 1);
    EXPECT_TRUE(was_main.load());
}

// A duplicate label is refused while the first window lives. After the user closes it, the label
// leaves the registry and can be used again.
TEST_F(AppTest, WindowRegistryFollowsCreationAndClosing) {
    auto main = open("main");
    auto doc = open("doc-docs-1");
    EXPECT_EQ(app.window("main"), main);
    EXPECT_FALSE(app.create_window({.label = "main"}));
    EXPECT_EQ(app.windows().size(), 2u);

    desktop.window("doc-docs-1")->user_close();
    EXPECT_EQ(app.window("doc-docs-1"), nullptr);
    EXPECT_EQ(app.windows().size(), 1u);
    // The old handle stays safe to use; it only reports the window gone.
    EXPECT_EQ(doc->show().error(), "window closed");
    // The label is free again.
    EXPECT_NE(open("doc-docs-1"), nullptr);
}

// The handler marks CloseRequested as Prevent and hides the window, so it stays registered but
// invisible.
TEST_F(AppTest, APreventedCloseKeepsTheWindow) {
    auto main = open("main");
    main->set_event_handler([&](platform::WindowEvent& event) {
        if (event.kind == platform::WindowEvent::Kind::CloseRequested) {
            event.close_action = platform::WindowEvent::CloseAction::Prevent;
            (void)main->hide();
        }
    });
    desktop.window("main")->user_close();
    EXPECT_EQ(app.window("main"), main);
    EXPECT_FALSE(desktop.window("main")->visible());
}

// A record whose conversion to JSON is counted: emission must convert it once for all windows.
struct CountedPayload {
    // Counts to_json calls across all windows; the test resets it to zero before emitting.
    static inline int conversions = 0;
    std::string route;
};
// Found through argument-dependent lookup when the payload is converted. With ordered_json, keys
// keep insertion order, so the text is {"route":"/x","at":1}.
void to_json(nlohmann::ordered_json& json, const CountedPayload& payload) {
    ++CountedPayload::conversions;
    json = nlohmann::ordered_json{{"route", payload.route}, {"at", 1}};
}

TEST_F(AppTest, EmitSerialisesOnceAndReachesEveryWindow) {
    open("main");
    open("doc-docs-1");
    open("doc-sheets-2");
    CountedPayload::conversions = 0;
    // Emitted on the main thread, the event is delivered without pumping, and the payload is
    // converted once for three windows.
    app.emit("tavro://navigate", CountedPayload{"/x"});
    EXPECT_EQ(CountedPayload::conversions, 1);
    for (const auto* label : {"main", "doc-docs-1", "doc-sheets-2"}) {
        EXPECT_EQ(desktop.window(label)->headless_webview().delivered_events(),
                  (std::vector<platform_headless::DeliveredEvent>{
                      {"tavro://navigate", R"({"route":"/x","at":1})"}}))
            << label;
    }
}

TEST_F(AppTest, EmitFromAnotherThreadHopsToTheMainThread) {
    open("main");
    // Emitted from another thread, the event reaches no page until the main thread pumps its loop.
    std::thread other([&] { app.emit("tavro://menu", nlohmann::json("back")); });
    other.join();
    auto& webview = desktop.window("main")->headless_webview();
    EXPECT_TRUE(webview.delivered_events().empty());
    desktop.loop().run_until_idle();
    ASSERT_EQ(webview.delivered_events().size(), 1u);
    EXPECT_EQ(webview.delivered_events()[0].json_payload, "\"back\"");
}

// Events are made ready once for every page: on the emitting thread, except a long payload emitted
// on the main thread, which is made ready on the blocking pool. Whatever the thread, the events
// emitted on the main thread reach every page in the order they were emitted: a short one waits
// for a long one before it, and so does one that comes from another thread meanwhile (in the
// order its hop reaches the main thread).
TEST_F(AppTest, EventsKeepTheirOrderAndALongOneIsMadeReadyOffTheMainThread) {
    open("main");
    open("doc-docs-1");
    // A JSON string made of kEventInPlaceBytes characters plus its two quotes.
    const std::string long_payload = "\"" + std::string(kEventInPlaceBytes, 'x') + "\"";
    struct Row {
        std::string event;
        std::string payload;
        bool from_another_thread;
    };
    const std::vector<Row> rows =
        {
            {"first", "1", false},          {"long", long_payload, false},
            {"short after it", "2", false}, {"from a task", "3", true},
            {"made long", "4", false},  // a page's payload, written as text off the main thread
            {"last", "5", false},
        };
    for (const Row& row : rows) {
        if (row.from_another_thread) {
            // Its hop to the main thread runs before the next event is emitted there.
            std::thread([&] { app.emit_serialized(row.event, row.payload); }).join();
            // The pump lets the other thread's hop reach the main thread before the next row is
            // emitted, fixing its place in the order.
            desktop.loop().run_until_idle();
        } else if (row.event == "made long") {
            // Sent to every window (no label). The maker returns the payload text, and the test
            // expects it to run off the main thread.
            app.emit_made(std::nullopt, row.event, [payload = row.payload] { return payload; });
        } else {
            app.emit_serialized(row.event, row.payload);
        }
    }
    for (const auto* label : {"main", "doc-docs-1"}) {
        auto& webview = desktop.window(label)->headless_webview();
        // The long payloads are made ready on the blocking pool, so each page is pumped until all
        // six rows arrive or sixty seconds pass.
        ASSERT_TRUE(desktop.loop().run_until(
            [&] { return webview.delivered_events().size() == rows.size(); }, 60s))
            << label;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& delivered = webview.delivered_events()[i];
            EXPECT_EQ(delivered.event, rows[i].event) << label;
            EXPECT_EQ(delivered.json_payload, rows[i].payload) << label << " " << rows[i].event;
            // Only the row from another thread, "long" and "made long" are expected to be made off
            // the main thread.
            const bool off_main = rows[i].from_another_thread || rows[i].event == "long" ||
                                  rows[i].event == "made long";
            EXPECT_EQ(delivered.made_on_main_thread, !off_main) << label << " " << rows[i].event;
        }
    }
}

// Events aimed at doc-docs-1 reach only that window's pages. An event with an empty label reaches
// none, so main ends with nothing delivered.
TEST_F(AppTest, AnEventForOneWindowReachesOnlyItsPages) {
    open("main");
    open("doc-docs-1");
    app.emit_serialized_to("doc-docs-1", "only", "1");
    app.emit_made(std::string("doc-docs-1"), "only long", [] { return std::string("2"); });
    app.emit_serialized_to("", "nobody", "3");
    auto& docs = desktop.window("doc-docs-1")->headless_webview();
    ASSERT_TRUE(desktop.loop().run_until([&] { return docs.delivered_events().size() == 2; }, 60s));
    EXPECT_EQ(docs.delivered_events(),
              (std::vector<platform_headless::DeliveredEvent>{{"only", "1"}, {"only long", "2"}}));
    desktop.loop().run_until_idle();
    EXPECT_TRUE(desktop.window("main")->headless_webview().delivered_events().empty());
}

TEST_F(AppTest, EmitReplacesInvalidUtf8) {
    open("main");
    // The stray byte 0xFF is not valid UTF-8 and must come out as the replacement character, bytes
    // EF BF BD.
    app.emit("e", nlohmann::json(std::string("a\xff")));
    EXPECT_EQ(desktop.window("main")->headless_webview().delivered_events()[0].json_payload,
              "\"a\xEF\xBF\xBD\"");
}

// With no handler set, the call is answered at once with a not-found error. With a handler, the
// request carries the command, payload text, window and webview labels and page URL.
TEST_F(AppTest, CommandCallsReachTheHandlerOrAreAnsweredNotFound) {
    open("main");
    auto& webview = desktop.window("main")->headless_webview();
    auto unhandled = webview.page_invoke("window_focused", {"{}"});
    ASSERT_TRUE(unhandled->answered());
    EXPECT_EQ(std::get<platform::InvokeError>(*unhandled->reply()).json,
              "\"Command window_focused not found\"");

    platform::InvokeRequest seen;
    app.set_command_handler([&](platform::InvokeRequest request,
                                platform::InvokeResponder respond) {
        seen = request;
        // Answer from a runtime worker, as an asynchronous command does; it ends by itself.
        (void)app.spawn_task("answer", [](platform::InvokeResponder respond) -> Awaitable<void> {
            std::move(respond)(platform::InvokeSuccessJson{"true"});
            co_return;
        }(std::move(respond)));
    });
    auto call = webview.page_invoke("window_focused", {R"({"a":1})"}, {{"x-h", "v"}});
    ASSERT_TRUE(desktop.loop().run_until([&] { return call->answered(); }, 5s));
    EXPECT_EQ(std::get<platform::InvokeSuccessJson>(*call->reply()).json, "true");
    EXPECT_EQ(call->answer_count(), 1);
    EXPECT_EQ(seen.command, "window_focused");
    EXPECT_EQ(std::get<platform::JsonPayload>(seen.payload).text, R"({"a":1})");
    EXPECT_EQ(seen.window_label, "main");
    EXPECT_EQ(seen.webview_label, "main");
    EXPECT_EQ(seen.page_url, "app://localhost/");
}

// The handler drops its responder without calling it, yet the page is still answered, at once,
// with an InvokeError.
TEST_F(AppTest, ADroppedResponderStillAnswersThePage) {
    open("main");
    app.set_command_handler([](platform::InvokeRequest, platform::InvokeResponder) {});
    auto call = desktop.window("main")->headless_webview().page_invoke("x", {"{}"});
    ASSERT_TRUE(call->answered());
    EXPECT_TRUE(std::holds_alternative<platform::InvokeError>(*call->reply()));
}

TEST_F(AppTest, ATaskHoldingTheLastHandleEndsCleanly) {
    // The App may die on a worker when a task drops the last handle; nothing may join itself.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
        // After this scope, the task's copy of fixture2.app is the only reference left.
        auto fixture2 = platform_headless::make_headless_app();
        (void)fixture2.app->spawn_task(  // The test waits for its end, not its handle.
            "last", [](AppHandle app, std::shared_ptr<std::promise<void>> done) -> Awaitable<void> {
                co_await sleep_for(5ms);
                done->set_value();
                // Dropping the last handle destroys the App on the worker running this task, so
                // the test waits only for the promise, within five seconds.
                app.reset();
            }(fixture2.app, done));
    }
    EXPECT_EQ(finished.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace tavro
