// Where the GTK backend makes what it hands WebKit for a long answer or a long event: the envelope
// of a script message's reply, and an event's script, are made off the main thread, whichever
// thread gives the answer or emits the event, and the main thread only hands them over; an event
// is made once for every page. A real WebKit page checks every answer and event. And a long answer
// made ready while the program ends writes to nothing that ended with it.
//
// The program counts the main thread's C++ allocations of a long answer's size: this file replaces
// the global allocation functions (over malloc and free), which count while a test watches, and
// can hold the thread that makes a long block elsewhere until the test lets it go. WebKit's and
// JavaScriptCore's own copies of the answer (the JavaScript string, the message to the page) come
// from malloc and are not counted: they are the part that must run on the main thread. So this
// program runs alone, apart from the other tests of the backend. Needs a display and a session bus
// (scripts/with-desktop-session.sh); skipped without them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/json_writer.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/invoke_bridge.h"
#include "runtime/app.h"
#include "support/replaced_allocation.h"
#include "support/temp_dir.h"

namespace {

// A block this large is an answer's text (or its envelope); nothing else the main thread does for
// the page here comes near it.
constexpr std::size_t kLongBlockBytes = 16u * 1024 * 1024;

std::atomic<bool> g_watching{false};
std::atomic<std::thread::id> g_watched_thread{};
std::atomic<int> g_long_blocks{0};

// The long block another thread makes while `g_holding` is set: that thread waits after making it
// until `g_released`, and the block's freeing is seen.
std::atomic<bool> g_holding{false};
std::atomic<void*> g_held_block{nullptr};
std::atomic<bool> g_held_block_freed{false};
std::mutex g_hold_mutex;
std::condition_variable g_hold_changed;
bool g_released = false;

void* hold_if_asked(void* block, std::size_t size) {
    if (size < kLongBlockBytes || !g_holding.load(std::memory_order_relaxed) ||
        std::this_thread::get_id() == g_watched_thread.load(std::memory_order_relaxed)) {
        return block;
    }
    void* none = nullptr;
    if (!g_held_block.compare_exchange_strong(none, block)) return block;
    std::unique_lock lock(g_hold_mutex);
    g_hold_changed.notify_all();
    // A safety net of minutes: the test lets it go as soon as the program has ended.
    g_hold_changed.wait_for(lock, std::chrono::minutes(4), [] { return g_released; });
    return block;
}

void note_freed(void* block) {
    if (block == nullptr || block != g_held_block.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(g_hold_mutex);
    g_held_block_freed = true;
    g_hold_changed.notify_all();
}

}  // namespace

// The replaced allocation functions (support/replaced_allocation.cpp) come here.
void* tavro::testing::replaced_allocate(std::size_t size, std::size_t alignment) noexcept {
    if (size >= kLongBlockBytes && g_watching.load(std::memory_order_relaxed) &&
        std::this_thread::get_id() == g_watched_thread.load(std::memory_order_relaxed)) {
        g_long_blocks.fetch_add(1);
    }
    return hold_if_asked(system_block(size, alignment), size);
}

void tavro::testing::replaced_release(void* block) noexcept {
    note_freed(block);
    std::free(block);
}

namespace tavro::platform_gtk {
namespace {

constexpr int kTestTimeoutSeconds = 240;
constexpr std::size_t kLongAnswerBytes = kLongBlockBytes + 1024 * 1024;

// Long answers of every kind, given from another thread and on the main thread, each checked;
// then a long answer and a short one given on the main thread, which reach the page in that order.
constexpr std::string_view kAnswersPage = R"(<!doctype html><body><script>
    (async () => {
      const bridge = window.__TAVRO__;
      const size = %SIZE%;
      const results = {};
      for (const where of ["worker", "main"]) {
        const value = await bridge.invoke("long_answer", { where, kind: "json" });
        results[where + " json"] = typeof value === "string" && value.length === size &&
            value[0] === "a" && value[size - 1] === "z";
        const bytes = await bridge.invoke("long_answer", { where, kind: "bytes" });
        results[where + " bytes"] = bytes instanceof ArrayBuffer && bytes.byteLength === size &&
            new Uint8Array(bytes)[size - 1] === 7;
        try {
          await bridge.invoke("long_answer", { where, kind: "error" });
          results[where + " error"] = "resolved";
        } catch (error) {
          results[where + " error"] = typeof error === "string" && error.length === size;
        }
      }
      const order = [];
      await Promise.all([
        bridge.invoke("long_answer", { where: "main", kind: "json" }).then(() => order.push("long")),
        bridge.invoke("short_answer").then(() => order.push("short")),
      ]);
      results.order = order.join(",") === "long,short" || order.join(",");
      await bridge.invoke("report", { results });
    })();
  </script></body>)";

class GtkAnswerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test runs in a process of its own, so the variables need no restoring.
        ::setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (folder_ / "cache").c_str(), 1);
        auto platform = GtkPlatform::create({});
        if (!platform) GTEST_SKIP() << "no desktop session: " << platform.error();
        app_ = App::create(std::move(*platform), {});
    }
    void TearDown() override {
        if (app_) app_->shutdown();
    }

    // Serves each page at its URL on the app scheme; any other URL is not found.
    [[nodiscard]] Status serve(std::map<std::string, std::string, std::less<>> pages) {
        return app_->platform().windows().register_scheme(
            "app", [pages = std::move(pages)](platform::SchemeRequest request,
                                              platform::SchemeResponder respond) {
                const auto page = pages.find(request.url);
                if (page == pages.end()) {
                    std::move(respond)({404, {{"Content-Type", "text/plain"}}, {}});
                    return;
                }
                std::move(respond)({200,
                                    {{"Content-Type", "text/html"}},
                                    platform::Bytes(page->second.begin(), page->second.end())});
            });
    }

    // Runs the program until the test ends it, or for kTestTimeoutSeconds at most (exit code 1).
    // `count_long_blocks`: whether the main thread's long blocks are counted meanwhile.
    int run_app(bool count_long_blocks) {
        const guint watchdog = g_timeout_add_seconds(
            kTestTimeoutSeconds,
            [](gpointer app) -> gboolean {
                static_cast<App*>(app)->exit(1);
                return G_SOURCE_REMOVE;
            },
            app_.get());
        g_watched_thread = std::this_thread::get_id();
        g_watching = count_long_blocks;
        const int exit_code = app_->run();
        g_watching = false;
        g_source_remove(watchdog);
        return exit_code;
    }

    testing::TempDir temp_;
    const std::filesystem::path folder_ = temp_.path();
    AppHandle app_;
};

TEST_F(GtkAnswerTest, ALongAnswerIsMadeReadyOffTheMainThreadAndKeepsItsOrder) {
    // Made before the page runs, so that answering only moves them.
    std::map<std::string, std::vector<platform::InvokeReply>> answers;
    std::string text(kLongAnswerBytes, 'a');
    text.back() = 'z';
    const std::string json_text = json::to_json_string_literal(text);
    for (int i = 0; i < 3; ++i)
        answers["json"].emplace_back(platform::InvokeSuccessJson{json_text});
    for (int i = 0; i < 2; ++i) {
        answers["error"].emplace_back(platform::InvokeError{json_text});
        platform::Bytes bytes(kLongAnswerBytes, 0);
        bytes.back() = 7;
        answers["bytes"].emplace_back(platform::InvokeSuccessBytes{std::move(bytes)});
    }
    std::optional<nlohmann::json> report;
    app_->set_command_handler([&](platform::InvokeRequest request,
                                  platform::InvokeResponder respond) {
        const auto* json = std::get_if<platform::JsonPayload>(&request.payload);
        const auto args = nlohmann::json::parse(json != nullptr ? json->text : "", nullptr, false);
        if (request.command == "long_answer" && args.is_object()) {
            auto& kind = answers[args.value("kind", "")];
            ASSERT_FALSE(kind.empty());
            platform::InvokeReply reply = std::move(kind.back());
            kind.pop_back();
            if (args.value("where", "") == "worker") {
                std::thread([reply = std::move(reply), respond = std::move(respond)]() mutable {
                    std::move(respond)(std::move(reply));
                }).detach();
            } else {
                std::move(respond)(std::move(reply));
            }
        } else if (request.command == "short_answer") {
            std::move(respond)(platform::InvokeSuccessJson{"1"});
        } else if (request.command == "report" && args.is_object()) {
            report = args["results"];
            std::move(respond)(platform::InvokeSuccessJson{"null"});
            app_->exit(0);
        }
    });
    std::string page(kAnswersPage);
    page.replace(page.find("%SIZE%"), 6, std::to_string(kLongAnswerBytes));
    ASSERT_TRUE(serve({{"app://localhost/answers.html", page}}));
    ASSERT_TRUE(app_->create_window(
        {.label = "main", .title = "Answers", .url = "app://localhost/answers.html"}));
    const int exit_code = run_app(true);

    EXPECT_EQ(exit_code, 0) << "the page did not report within " << kTestTimeoutSeconds << " s";
    EXPECT_EQ(g_long_blocks.load(), 0) << "the main thread made a block of a long answer's size";
    ASSERT_TRUE(report.has_value() && report->is_object());
    EXPECT_EQ(report->size(), 7u) << report->dump();
    for (const auto& [name, outcome] : report->items()) {
        EXPECT_EQ(outcome, true) << name << ": " << outcome.dump();
    }
}

// A page that asks for one long answer and waits.
constexpr std::string_view kOneLongAnswerPage = R"(<!doctype html><body><script>
    window.__TAVRO__.invoke("long_answer", { where: "main", kind: "json" });
  </script></body>)";

// A long answer given on the main thread is made ready on GIO's pool, whose threads nothing
// joins. The program ends while that job is held at the answer's envelope (the job makes it and
// waits): the windows, the bridge and its line of answers and the loop are all gone when it goes
// on, and it must write to none of them (AddressSanitizer watches). The test waits for the job to
// let go of the envelope.
TEST_F(GtkAnswerTest, ALongAnswerMadeReadyAsTheProgramEndsWritesToNothingThatEndedWithIt) {
    std::string text(48u * 1024 * 1024, 'a');
    std::optional<platform::InvokeReply> reply(
        platform::InvokeSuccessJson{json::to_json_string_literal(text)});
    text = {};
    app_->set_command_handler(
        [&](platform::InvokeRequest request, platform::InvokeResponder respond) {
            if (request.command != "long_answer" || !reply) return;
            g_holding = true;
            std::move(respond)(std::move(*reply));
            reply.reset();
            app_->exit(0);
        });
    ASSERT_TRUE(serve({{"app://localhost/answer.html", std::string(kOneLongAnswerPage)}}));
    ASSERT_TRUE(app_->create_window(
        {.label = "main", .title = "Answers", .url = "app://localhost/answer.html"}));
    const int exit_code = run_app(false);
    ASSERT_EQ(exit_code, 0) << "the page did not ask within " << kTestTimeoutSeconds << " s";

    // The program's end, in its order: the windows, the App, the platform.
    app_->close_windows_and_tray();
    app_->shutdown();
    app_.reset();
    std::unique_lock lock(g_hold_mutex);
    g_released = true;
    g_hold_changed.notify_all();
    EXPECT_TRUE(g_hold_changed.wait_for(lock, std::chrono::minutes(4), [] {
        return g_held_block_freed.load();
    })) << "the answer's job never let go of its envelope";
}

// Two windows whose webviews carry the same label, as nothing stops two windows' webviews from
// doing: each page is its window's own, and its answers keep their order in a line of its own.
constexpr std::string_view kLongAnswerWaiterPage = R"(<!doctype html><body><script>
    window.__TAVRO__.invoke("long_answer").then(() => window.__TAVRO__.invoke("answered"));
  </script></body>)";
constexpr std::string_view kShortAnswerPage = R"(<!doctype html><body><script>
    window.__TAVRO__.invoke("short_answer").then(() => window.__TAVRO__.invoke("answered"));
  </script></body>)";

// Window a's long answer is held at its envelope on GIO's pool; window b, opened then, asks for a
// short answer, which reaches it while a's is still held: the two pages share a webview label,
// not a line of answers.
TEST_F(GtkAnswerTest, APageOfAnotherWindowIsNotAnsweredBehindALongAnswerWhateverItsWebviewsLabel) {
    std::string text(kLongAnswerBytes, 'a');
    std::optional<platform::InvokeReply> reply(
        platform::InvokeSuccessJson{json::to_json_string_literal(text)});
    text = {};
    std::vector<std::string> answered;
    const auto let_go = [] {
        std::lock_guard lock(g_hold_mutex);
        g_released = true;
        g_hold_changed.notify_all();
    };
    std::thread opener;
    app_->set_command_handler(
        [&](platform::InvokeRequest request, platform::InvokeResponder respond) {
            if (request.command == "long_answer" && reply) {
                g_holding = true;
                std::move(respond)(std::move(*reply));
                reply.reset();
                // Window b opens once the long answer's job holds its envelope.
                opener = std::thread([app = app_.get()] {
                    {
                        std::unique_lock lock(g_hold_mutex);
                        g_hold_changed.wait(lock, [] { return g_held_block.load() != nullptr; });
                    }
                    g_idle_add(
                        [](gpointer app) -> gboolean {
                            EXPECT_TRUE(static_cast<App*>(app)->create_window(
                                {.label = "b",
                                 .title = "B",
                                 .url = "app://localhost/short.html",
                                 .webview_label = "view"}));
                            return G_SOURCE_REMOVE;
                        },
                        app);
                });
            } else if (request.command == "short_answer") {
                std::move(respond)(platform::InvokeSuccessJson{"1"});
            } else if (request.command == "answered") {
                answered.push_back(request.window_label);
                std::move(respond)(platform::InvokeSuccessJson{"null"});
                if (request.window_label == "b") let_go();
                if (answered.size() == 2) app_->exit(0);
            }
        });
    ASSERT_TRUE(serve({{"app://localhost/long.html", std::string(kLongAnswerWaiterPage)},
                       {"app://localhost/short.html", std::string(kShortAnswerPage)}}));
    ASSERT_TRUE(app_->create_window(
        {.label = "a", .title = "A", .url = "app://localhost/long.html", .webview_label = "view"}));
    const int exit_code = run_app(false);
    let_go();
    if (opener.joinable()) opener.join();

    EXPECT_EQ(exit_code, 0) << "the pages did not both have their answers within "
                            << kTestTimeoutSeconds << " s";
    EXPECT_EQ(answered, (std::vector<std::string>{"b", "a"}))
        << "window b's short answer waited behind window a's long one";
}

// Two pages that say when they listen, then hear a long event and a short one and report them in
// the order they came.
constexpr std::string_view kEventsPage = R"(<!doctype html><body><script>
    (async () => {
      const bridge = window.__TAVRO__;
      const size = %SIZE%;
      const seen = [];
      bridge.listen("long", (e) => seen.push("long " + (typeof e.payload === "string" &&
          e.payload.length === size && e.payload[0] === "a" && e.payload[size - 1] === "z")));
      bridge.listen("short", (e) => seen.push("short " + (e.payload === 1)));
      await bridge.invoke("listening");
      while (seen.length < 2) await new Promise((resolve) => setTimeout(resolve, 20));
      await bridge.invoke("heard", { seen });
    })();
  </script></body>)";

// An event emitted on the main thread with a long payload is made ready once, off the main thread,
// for both windows, and the main thread only hands it to each webview; a short event emitted after
// it reaches the pages after it.
TEST_F(GtkAnswerTest, ALongEventIsMadeReadyOnceOffTheMainThreadAndKeepsItsOrder) {
    std::string text(kLongAnswerBytes, 'a');
    text.back() = 'z';
    std::string payload = json::to_json_string_literal(text);
    text = {};
    int listening = 0;
    std::vector<nlohmann::json> heard;
    app_->set_command_handler(
        [&](platform::InvokeRequest request, platform::InvokeResponder respond) {
            if (request.command == "listening") {
                std::move(respond)(platform::InvokeSuccessJson{"null"});
                if (++listening == 2) {
                    app_->emit_serialized("long", std::move(payload));
                    app_->emit_serialized("short", "1");
                }
            } else if (request.command == "heard") {
                const auto* json = std::get_if<platform::JsonPayload>(&request.payload);
                heard.push_back(
                    nlohmann::json::parse(json != nullptr ? json->text : "", nullptr, false));
                std::move(respond)(platform::InvokeSuccessJson{"null"});
                if (heard.size() == 2) app_->exit(0);
            }
        });
    std::string page(kEventsPage);
    page.replace(page.find("%SIZE%"), 6, std::to_string(kLongAnswerBytes));
    ASSERT_TRUE(serve({{"app://localhost/events.html", page}}));
    for (const char* label : {"main", "doc-events"}) {
        ASSERT_TRUE(app_->create_window(
            {.label = label, .title = "Events", .url = "app://localhost/events.html"}));
    }
    const int exit_code = run_app(true);

    EXPECT_EQ(exit_code, 0) << "the pages did not report within " << kTestTimeoutSeconds << " s";
    EXPECT_EQ(g_long_blocks.load(), 0) << "the main thread made a block of a long event's size";
    ASSERT_EQ(heard.size(), 2u);
    for (const auto& report : heard) {
        EXPECT_EQ(report.value("seen", nlohmann::json()),
                  nlohmann::json::array({"long true", "short true"}))
            << report.dump();
    }
}

}  // namespace
}  // namespace tavro::platform_gtk
