// The GTK backend with a real WebKit page: the page runs pages/bridge_checks.js against the bridge
// and reports each outcome; the test's command handler plays the command road (echoes, errors,
// answers from other threads, dropped answers, events). Needs a display and a session bus
// (scripts/with-desktop-session.sh); skipped without them. WebKit keeps the page's data in a
// temporary folder of the test's own, never in the user's application folders.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "config/application_context.h"
#include "config/command_authority.h"
#include "platform/gtk/bridge_script.h"
#include "platform/gtk/compat.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/gtk_webview.h"
#include "platform/gtk/invoke_bridge.h"
#include "runtime/app.h"
#include "runtime/command_router.h"
#include "support/held_pool.h"
#include "support/temp_dir.h"

namespace tavro::platform_gtk {
namespace {

constexpr int kTestTimeoutSeconds = 240;

std::vector<std::uint8_t> read_page(const std::string& name) {
    std::ifstream in(std::string(TAVRO_SOURCE_DIR) + "/tests/e2e/pages/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string bytes = text.str();
    return {bytes.begin(), bytes.end()};
}

platform::SchemeResponse serve_page(const platform::SchemeRequest& request) {
    const std::string prefix = "app://localhost/";
    std::string name = request.url.substr(0, request.url.find('?'));
    name = name.starts_with(prefix) ? name.substr(prefix.size()) : std::string();
    // A frame of another origin, on another host of the same scheme.
    if (request.url.starts_with("app://elsewhere/frame.html")) name = "frame.html";
    if (name == "bridge.html" || name == "bridge_checks.js" || name == "frame.html") {
        const std::string type = name.ends_with(".js") ? "text/javascript" : "text/html";
        return {200, {{"Content-Type", type}}, read_page(name)};
    }
    return {404, {{"Content-Type", "text/plain"}}, {}};
}

struct Observed {
    std::mutex mutex;
    std::optional<nlohmann::json> report;
    std::optional<nlohmann::json> world_report;
    // What reached the shell of each raw call of "capped": the size of its body as the
    // permission check saw it (0 before the body is read).
    std::vector<std::size_t> capped_calls;
    std::vector<platform::InvokeRequest> raw_calls;
    std::vector<std::string> navigations;
    std::vector<std::string> new_windows;
};

std::string string_json(std::string_view text) {
    return json::to_json_string_literal(text);
}

// A page's report: its "results" member when it sent an object, otherwise what it sent.
nlohmann::json results_of(std::string_view text) {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    return parsed.is_object() ? parsed["results"] : parsed;
}

// Runs `script` in the shell's own script world of `view`, as only the shell can.
void run_in_bridge_world(WebKitWebView* view, std::string_view script) {
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
}

using Body = std::shared_ptr<platform::RawBody>;

// Every byte of `body`, handed to `done` once the body is whole (on the thread that added its last
// piece), or why it stopped coming.
void collect(Body body, std::move_only_function<void(Result<platform::Bytes>)> done) {
    struct Collecting {
        Body body;
        platform::Bytes bytes;
        std::move_only_function<void(Result<platform::Bytes>)> done;

        static void next(std::shared_ptr<Collecting> self) {
            Body body = self->body;
            body->next([self = std::move(self)](platform::RawBody::Piece piece) mutable {
                if (!piece) {
                    self->done(fail(piece.error()));
                    return;
                }
                if (!piece->has_value()) {
                    self->done(std::move(self->bytes));
                    return;
                }
                self->bytes.insert(self->bytes.end(), (*piece)->begin(), (*piece)->end());
                next(std::move(self));
            });
        }
    };
    auto collecting =
        std::make_shared<Collecting>(Collecting{std::move(body), {}, std::move(done)});
    collecting->bytes.reserve(collecting->body->size());
    Collecting::next(std::move(collecting));
}

class BridgeRoad {
public:
    BridgeRoad(App& app, Observed& observed) : app_(app), observed_(observed) {}

    void operator()(platform::InvokeRequest request, platform::InvokeResponder respond) {
        const std::string command = request.command;
        const auto* json = std::get_if<platform::JsonPayload>(&request.payload);
        const std::string text = json ? json->text : std::string("null");
        if (command == "echo") {
            std::move(respond)(platform::InvokeSuccessJson{text});
        } else if (command == "thread_echo") {
            std::thread([text, respond = std::move(respond)]() mutable {
                std::move(respond)(platform::InvokeSuccessJson{text});
            }).detach();
        } else if (command == "fail_string") {
            std::move(respond)(platform::InvokeError{string_json("boom")});
        } else if (command == "fail_record") {
            std::move(respond)(platform::InvokeError{R"({"code":"E_TEST","message":"a record"})"});
        } else if (command == "drop") {
            // The responder goes away unused.
        } else if (command == "bytes_answer") {
            std::move(respond)(platform::InvokeSuccessBytes{{0, 1, 2, 255}});
        } else if (command == "capped") {
            // Its body's limit is the App's (1024 bytes): a larger one never gets here.
            auto* body = std::get_if<Body>(&request.payload);
            if (body == nullptr) {
                std::move(respond)(platform::InvokeError{string_json("no body")});
                return;
            }
            collect(*body, [respond = std::move(respond)](Result<platform::Bytes> bytes) mutable {
                std::move(respond)(platform::InvokeSuccessJson{
                    "{\"length\":" + std::to_string(bytes ? bytes->size() : 0) + "}"});
            });
        } else if (command == "echo_bytes" || command == "raw_json") {
            auto* body = std::get_if<Body>(&request.payload);
            Body taken = body != nullptr ? *body : platform::RawBody::whole({});
            {
                std::lock_guard lock(observed_.mutex);
                observed_.raw_calls.push_back(std::move(request));
            }
            collect(std::move(taken),
                    [command, respond = std::move(respond)](Result<platform::Bytes> bytes) mutable {
                        if (!bytes) {
                            std::move(respond)(platform::InvokeError{string_json(bytes.error())});
                        } else if (command == "raw_json") {
                            std::move(respond)(platform::InvokeSuccessJson{
                                "{\"length\":" + std::to_string(bytes->size()) + "}"});
                        } else {
                            std::move(respond)(platform::InvokeSuccessBytes{std::move(*bytes)});
                        }
                    });
        } else if (command == "held_body") {
            // Reads none of its body until the page's half is held back (the body holds all it
            // may unread: a wait asked for now is not answered at once), then echoes it all.
            auto* body = std::get_if<Body>(&request.payload);
            if (body == nullptr) {
                std::move(respond)(platform::InvokeError{string_json("no body")});
                return;
            }
            struct Held {
                Body body;
                platform::InvokeResponder respond;
            };
            g_idle_add_full(
                G_PRIORITY_DEFAULT_IDLE,
                [](gpointer data) -> gboolean {
                    auto* held = static_cast<Held*>(data);
                    auto answered_at_once = std::make_shared<std::atomic<bool>>(false);
                    held->body->when_wanted([answered_at_once](bool) { *answered_at_once = true; });
                    if (*answered_at_once) return G_SOURCE_CONTINUE;
                    collect(held->body, [respond = std::move(held->respond)](
                                            Result<platform::Bytes> bytes) mutable {
                        if (!bytes) {
                            std::move(respond)(platform::InvokeError{string_json(bytes.error())});
                            return;
                        }
                        std::move(respond)(platform::InvokeSuccessBytes{std::move(*bytes)});
                    });
                    return G_SOURCE_REMOVE;
                },
                new Held{*body, std::move(respond)},
                [](gpointer data) { delete static_cast<Held*>(data); });
        } else if (command == "body_outcome") {
            // The body as it came: its bytes, or why it stopped coming.
            auto* body = std::get_if<Body>(&request.payload);
            Body taken = body != nullptr ? *body : platform::RawBody::whole({});
            collect(std::move(taken),
                    [respond = std::move(respond)](Result<platform::Bytes> bytes) mutable {
                        if (!bytes) {
                            std::move(respond)(
                                platform::InvokeError{string_json("body: " + bytes.error())});
                            return;
                        }
                        nlohmann::json list = nlohmann::json::array();
                        for (const std::uint8_t byte : *bytes) list.push_back(byte);
                        std::move(respond)(
                            platform::InvokeSuccessJson{nlohmann::json{{"bytes", list}}.dump()});
                    });
        } else if (command == "long_echo") {
            // A long answer, and the same text as a long event.
            const auto parsed = nlohmann::json::parse(text, nullptr, false);
            const std::size_t n = parsed.is_object() ? parsed.value("n", std::size_t{3}) : 3;
            std::string value = "<é" + std::string(n - 3, 'x') + ">";
            const std::string json_text = json::to_json_string_literal(value);
            app_.emit_serialized("tavro://long-test", json_text);
            std::move(respond)(platform::InvokeSuccessJson{json_text});
        } else if (command == "run_world_checks") {
            // The page's own checks wait until the world's have reported.
            *world_checks_ = std::move(respond);
            auto* webview =
                dynamic_cast<GtkWebview*>(&app_.window(request.window_label)->webview());
            const std::vector<std::uint8_t> script = read_page("bridge_world_checks.js");
            run_in_bridge_world(
                webview->view(),
                std::string_view(reinterpret_cast<const char*>(script.data()), script.size()));
        } else if (command == "world_report") {
            {
                std::lock_guard lock(observed_.mutex);
                observed_.world_report = results_of(text);
            }
            std::move(respond)(platform::InvokeSuccessJson{"null"});
            if (*world_checks_) std::move (**world_checks_)(platform::InvokeSuccessJson{"true"});
            world_checks_->reset();
        } else if (command == "describe") {
            // The call as it arrived, every text as a JSON string.
            std::string headers;
            for (const auto& [name, value] : request.headers) {
                if (!headers.empty()) headers += ',';
                headers += '[' + string_json(name) + ',' + string_json(value) + ']';
            }
            std::move(respond)(platform::InvokeSuccessJson{
                "{\"command\":" + string_json(command) +
                ",\"args\":" + string_json(json ? text : "") + ",\"headers\":[" + headers + "]}"});
        } else if (command == "emit_test_event") {
            app_.emit_serialized("tavro://test", R"({"__proto__":{"polluted":true},"n":5})");
            std::move(respond)(platform::InvokeSuccessJson{"null"});
        } else if (command == "report") {
            {
                std::lock_guard lock(observed_.mutex);
                observed_.report = results_of(text);
            }
            std::move(respond)(platform::InvokeSuccessJson{"null"});
            app_.exit(0);
        } else {
            std::move(respond)(
                platform::InvokeError{string_json("Command " + command + " not found")});
        }
    }

private:
    App& app_;
    Observed& observed_;
    // The page's call that waits for the world's checks (shared: the road is copied).
    std::shared_ptr<std::optional<platform::InvokeResponder>> world_checks_ =
        std::make_shared<std::optional<platform::InvokeResponder>>();
};

class GtkBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test runs in a process of its own, so the variables need no restoring.
        ::setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (folder_ / "cache").c_str(), 1);
        auto platform = GtkPlatform::create({});
        if (!platform) GTEST_SKIP() << "no desktop session: " << platform.error();
        app_ = App::create(std::move(*platform), app_options_);
    }
    void TearDown() override {
        if (app_) app_->shutdown();
    }

    // Runs the test's loop until the test ends it, and answers its exit code: 1 if the page has
    // not reported in time.
    int run_watched() {
        const guint watchdog = g_timeout_add_seconds(
            kTestTimeoutSeconds,
            [](gpointer app) -> gboolean {
                static_cast<App*>(app)->exit(1);
                return G_SOURCE_REMOVE;
            },
            app_.get());
        const int exit_code = app_->run();
        g_source_remove(watchdog);
        return exit_code;
    }

    testing::TempDir temp_;
    const std::filesystem::path folder_ = temp_.path();
    AppOptions app_options_;
    AppHandle app_;
    Observed observed_;
};

TEST_F(GtkBridgeTest, PageCallsAnswersAndEventsGoThroughTheBridge) {
    app_->set_command_handler(BridgeRoad(*app_, observed_));
    app_->set_raw_body_limits(
        {{.command = "capped", .limit = {.max_bytes = 1024, .refusal = "capped: too large"}}});
    app_->set_permission_check([this](const platform::InvokeRequest& call) -> Status {
        if (const auto* body = std::get_if<Body>(&call.payload);
            body != nullptr && call.command == "capped") {
            std::lock_guard lock(observed_.mutex);
            observed_.capped_calls.push_back((*body)->size());
        }
        return {};
    });
    ASSERT_TRUE(app_->platform().windows().register_scheme(
        "app", [](platform::SchemeRequest request, platform::SchemeResponder respond) {
            std::move(respond)(serve_page(request));
        }));
    platform::WindowOptions options{
        .label = "main", .title = "Bridge", .url = "app://localhost/bridge.html"};
    options.hooks.on_navigation = [this](std::string_view url) {
        std::lock_guard lock(observed_.mutex);
        observed_.navigations.emplace_back(url);
        // The page's frames of another origin are the test's own host "elsewhere".
        return url.starts_with("app://localhost/") || url.starts_with("app://elsewhere/")
                   ? platform::NavigationDecision::Allow
                   : platform::NavigationDecision::Cancel;
    };
    options.hooks.on_new_window = [this](std::string_view url) {
        std::lock_guard lock(observed_.mutex);
        observed_.new_windows.emplace_back(url);
    };
    ASSERT_TRUE(app_->create_window(std::move(options)));

    EXPECT_EQ(run_watched(), 0) << "the page did not report within " << kTestTimeoutSeconds << " s";

    std::lock_guard lock(observed_.mutex);
    ASSERT_TRUE(observed_.report.has_value());
    ASSERT_TRUE(observed_.report->is_object()) << observed_.report->dump();
    for (const auto& [name, outcome] : observed_.report->items()) {
        EXPECT_EQ(outcome, true) << name << ": " << outcome.dump();
    }
    EXPECT_GE(observed_.report->size(), 20u);
    ASSERT_TRUE(observed_.world_report.has_value());
    ASSERT_TRUE(observed_.world_report->is_object()) << observed_.world_report->dump();
    for (const auto& [name, outcome] : observed_.world_report->items()) {
        EXPECT_EQ(outcome, true) << "world: " << name << ": " << outcome.dump();
    }
    EXPECT_GE(observed_.world_report->size(), 10u);

    // The page's half refused the body over its limit before sending it; the one at the limit was
    // asked its limit by the length it announced, then called. One announced over the limit by the
    // shell's half itself was refused by that length, before any of it came.
    EXPECT_EQ(observed_.capped_calls, (std::vector<std::size_t>{1024, 1024, 1025}));
    // echo_bytes twice (a short body and a long one) and raw_json.
    ASSERT_EQ(observed_.raw_calls.size(), 3u);
    const auto& raw = observed_.raw_calls.front();
    EXPECT_EQ(raw.command, "echo_bytes");
    EXPECT_EQ(raw.window_label, "main");
    EXPECT_EQ(raw.webview_label, "main");
    EXPECT_EQ(raw.page_url, "app://localhost/bridge.html");
    bool header_seen = false;
    for (const auto& [name, value] : raw.headers) {
        if (text::equals_ignoring_ascii_case(name, "x-tavro-file-name"))
            header_seen = value == "a%20b.txt";
    }
    EXPECT_TRUE(header_seen);

    EXPECT_NE(std::find(observed_.new_windows.begin(), observed_.new_windows.end(),
                        "https://example.com/popup"),
              observed_.new_windows.end());
    EXPECT_NE(std::find(observed_.navigations.begin(), observed_.navigations.end(),
                        "https://example.com/outside"),
              observed_.navigations.end());
}

// What a download hook saw: each notification, in order.
struct DownloadLog {
    std::vector<platform::DownloadEvent> events;
    int finished = 0;
};

platform::SchemeResponse serve_downloads(const platform::SchemeRequest& request) {
    const std::string page = R"(<!doctype html><body><script>
        const save = (href, name) => {
          const a = document.createElement('a');
          a.href = href; a.download = name; document.body.appendChild(a); a.click();
        };
        // One at a time: a second click in the same turn replaces the first.
        save('/files/a%20b.bin', '');
        setTimeout(() => save('/files/missing.bin', ''), 300);
        setTimeout(() => { location.href = '/files/raw.bin'; }, 600);
      </script></body>)";
    auto bytes = [](std::string_view text) { return platform::Bytes(text.begin(), text.end()); };
    if (request.url == "app://localhost/downloads.html") {
        return {200, {{"Content-Type", "text/html"}}, bytes(page)};
    }
    if (request.url == "app://localhost/files/a%20b.bin") {
        return {200, {{"Content-Type", "application/octet-stream"}}, {0, 1, 2, 255}};
    }
    if (request.url == "app://localhost/files/raw.bin") {
        return {200, {{"Content-Type", "application/octet-stream"}}, bytes("raw bytes")};
    }
    return {404, {{"Content-Type", "text/plain"}}, {}};
}

// The badge's work, done in the running loop as set_unread_badge does it: the launcher count and
// the tray's image hold the loop's thread for no bus connection and no file (the debug build's
// check stops one that does); the image is shown once written elsewhere.
TEST_F(GtkBridgeTest, TheBadgeHoldsTheLoopForNoFileAndNoBus) {
    ASSERT_TRUE(app_->create_window({.label = "main", .title = "Badge", .url = "about:blank"}));
    auto tray = app_->platform().tray().create({.id = "main", .tooltip = "Tavro"});
    ASSERT_TRUE(tray.has_value()) << tray.error();
    RgbaImage image{.width = 4, .height = 4, .rgba = std::vector<std::uint8_t>(64, 255)};
    std::optional<Status> overlaid;
    std::optional<Status> shown;
    app_->post_to_main([&] {
        overlaid = app_->window("main")->set_overlay(platform::OverlayBadge{image, 3});
        const Status asked = (*tray)->set_icon(image, [&](Status outcome) {
            shown = outcome;
            app_->exit(0);
        });
        if (!asked) {
            shown = asked;
            app_->exit(0);
        }
    });
    EXPECT_EQ(run_watched(), 0) << "the tray's image was never shown";
    ASSERT_TRUE(overlaid.has_value());
    EXPECT_TRUE(*overlaid) << overlaid->error();
    ASSERT_TRUE(shown.has_value());
    EXPECT_TRUE(*shown) << shown->error();
}

TEST_F(GtkBridgeTest, DownloadsOfTheProgramsOwnSchemeAreMadeByTheBackend) {
    ASSERT_TRUE(app_->platform().windows().register_scheme(
        "app", [](platform::SchemeRequest request, platform::SchemeResponder respond) {
            // Answered from another thread, as the bundle server does.
            std::thread([request = std::move(request), respond = std::move(respond)]() mutable {
                std::move(respond)(serve_downloads(request));
            }).detach();
        }));
    const testing::TempDir downloads;
    const std::string folder = downloads.path().string();
    DownloadLog log;
    platform::WindowOptions options{
        .label = "main", .title = "Downloads", .url = "app://localhost/downloads.html"};
    options.hooks.on_download_requested = [&](platform::DownloadEvent event,
                                              platform::DownloadDecision decide) {
        log.events.push_back(event);
        // As the shell's hook does: a name from the URL, in the Downloads folder, decided on
        // another thread.
        const std::string url = event.source_url;
        std::thread([destination = folder + "/" + url.substr(url.rfind('/') + 1),
                     decide = std::move(decide)]() mutable {
            std::move(decide)(destination);
        }).detach();
    };
    options.hooks.on_download_finished = [&](const platform::DownloadEvent& event) {
        log.events.push_back(event);
        if (++log.finished == 3) app_->exit(0);
    };
    ASSERT_TRUE(app_->create_window(std::move(options)));
    EXPECT_EQ(run_watched(), 0) << "three downloads did not finish";

    std::map<std::string, std::pair<std::string, bool>> finished;  // url -> (path, ok)
    for (const auto& event : log.events) {
        if (event.stage == platform::DownloadEvent::Stage::Requested) {
            // Nothing names the file before it is fetched: the hook names it from the URL.
            EXPECT_EQ(event.destination, "") << event.source_url;
        } else {
            finished[event.source_url] = {event.destination, event.succeeded};
        }
    }
    const auto read = [](const std::string& path) { return testing::read_file(path); };
    EXPECT_EQ(finished["app://localhost/files/a%20b.bin"], std::pair(folder + "/a%20b.bin", true));
    EXPECT_EQ(read(folder + "/a%20b.bin"), std::string("\0\1\2\xFF", 4));
    // A response WebKit cannot show, reached by navigating, is a download too.
    EXPECT_EQ(finished["app://localhost/files/raw.bin"], std::pair(folder + "/raw.bin", true));
    EXPECT_EQ(read(folder + "/raw.bin"), "raw bytes");
    // A failed fetch leaves no file behind.
    EXPECT_EQ(finished["app://localhost/files/missing.bin"],
              std::pair(folder + "/missing.bin", false));
    EXPECT_FALSE(std::filesystem::exists(folder + "/missing.bin"));
}

// Test commands on the real command road.
// clang-format off
inline constexpr std::array<CommandRow, 4> kTurnTable{{
    {"ping", CommandMode::Async, {}, {}, "", ErrorForm::Message, WindowAccess::MainOnly, "test"},
    {"release", CommandMode::Async, {}, {}, "", ErrorForm::Message, WindowAccess::MainOnly, "test"},
    {"report", CommandMode::Async, {inject::app}, {arg::any_json("results")},
     "", ErrorForm::Message, WindowAccess::MainOnly, "test"},
    {"sync_echo", CommandMode::Sync, {}, {arg::text("value")},
     "", ErrorForm::Message, WindowAccess::MainOnly, "test"},
}};
// clang-format on
static_assert(is_sorted_by_name(kTurnTable));

// The page sends a synchronous call with 8 MB of arguments, then a short synchronous one, then an
// asynchronous "ping"; only once the ping is answered does it let the blocking pool go (its one
// thread is held from the start). A road that read the long text on the main thread would answer
// it, and the call after it, before the ping; a bridge that took the text out of the message in
// one go would have handed the call on before the main loop did anything else.
constexpr std::string_view kTurnsPage = R"(<!doctype html><body><script>
    (async () => {
      const bridge = window.__TAVRO__;
      const order = [];
      const note = (name) => (value) => order.push(name + ":" + JSON.stringify(value));
      const fault = (name) => (error) => order.push(name + " failed:" + JSON.stringify(error));
      const long = bridge.invoke("sync_echo", { value: "long", pad: "x".repeat(8000000) })
          .then(note("long"), fault("long"));
      const short = bridge.invoke("sync_echo", { value: "short" })
          .then(note("short"), fault("short"));
      await bridge.invoke("ping").then(note("ping"), fault("ping"));
      await bridge.invoke("release");
      await Promise.all([long, short]);
      await bridge.invoke("report", { results: order });
    })();
  </script></body>)";

class GtkCommandRoadTest : public GtkBridgeTest {
protected:
    GtkCommandRoadTest() { app_options_.runtime.max_blocking_threads = 1; }

    // Binds the commands every page of these tests calls alike: "sync_echo", answered on the main
    // thread with its value, and "report", which keeps the page's results and ends the test's loop.
    void add_echo_and_report(CommandRouterFor<kTurnTable>& router) {
        router.add<"report">([this](AppHandle app, CommandJson results) -> Awaitable<CommandReply> {
            {
                std::lock_guard lock(observed_.mutex);
                observed_.report = std::move(results);
            }
            app->exit(0);
            co_return CommandReply::null();
        });
        router.add<"sync_echo">(
            [](std::string value) { return CommandReply::value(CommandJson(value)); });
    }
};

TEST_F(GtkCommandRoadTest, ALongCallIsReadOffTheMainThreadAndKeepsItsTurn) {
    testing::HeldPool held(app_->runtime().blocking_pool(),
                           std::chrono::seconds(kTestTimeoutSeconds));
    CommandRouterFor<kTurnTable> router;
    router.add<"ping">(
        []() -> Awaitable<CommandReply> { co_return CommandReply::value(CommandJson("pong")); });
    router.add<"release">([&held]() -> Awaitable<CommandReply> {
        held.release();
        co_return CommandReply::null();
    });
    add_echo_and_report(router);
    // When the long call reaches the command road; and whether it had when the main loop, asked
    // at the moment its message arrived, next came round to other work.
    struct LongCall {
        bool handed_on = false;
        std::optional<bool> handed_on_when_the_loop_came_round;
    } long_call;
    app_->set_command_handler(
        [&long_call, road = make_command_handler(app_, router)](platform::InvokeRequest request,
                                                                platform::InvokeResponder respond) {
            const auto* json = std::get_if<platform::JsonPayload>(&request.payload);
            if (json != nullptr && json->text.size() > kArgumentPieceUnits)
                long_call.handed_on = true;
            road(std::move(request), std::move(respond));
        });
    ASSERT_TRUE(app_->platform().windows().register_scheme(
        "app", [](platform::SchemeRequest request, platform::SchemeResponder respond) {
            if (request.url != "app://localhost/turns.html") {
                std::move(respond)({404, {{"Content-Type", "text/plain"}}, {}});
                return;
            }
            std::move(respond)({200,
                                {{"Content-Type", "text/html"}},
                                platform::Bytes(kTurnsPage.begin(), kTurnsPage.end())});
        }));
    ASSERT_TRUE(app_->create_window(
        {.label = "main", .title = "Turns", .url = "app://localhost/turns.html"}));
    // Before any handler of a message (an emission hook runs first; the window has made the
    // signal's class): a message in pieces is the long call's.
    const guint hook = g_signal_add_emission_hook(
        g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER), 0,
        [](GSignalInvocationHint*, guint count, const GValue* values, gpointer data) -> gboolean {
            auto* call = static_cast<LongCall*>(data);
            JSCValue* message = count > 1 ? JSC_VALUE(g_value_get_object(&values[1])) : nullptr;
            JSCValue* args =
                message != nullptr ? jsc_value_object_get_property(message, "args") : nullptr;
            const bool in_pieces = args != nullptr && jsc_value_is_array(args);
            if (args != nullptr) g_object_unref(args);
            if (in_pieces && !call->handed_on_when_the_loop_came_round) {
                g_idle_add_full(
                    G_PRIORITY_DEFAULT,
                    [](gpointer data) -> gboolean {
                        auto* call = static_cast<LongCall*>(data);
                        call->handed_on_when_the_loop_came_round = call->handed_on;
                        return G_SOURCE_REMOVE;
                    },
                    call, nullptr);
            }
            return TRUE;
        },
        &long_call, nullptr);

    EXPECT_EQ(run_watched(), 0) << "the page did not report within " << kTestTimeoutSeconds << " s";
    g_signal_remove_emission_hook(
        g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER),
        hook);
    held.release();
    app_->shutdown();

    // The long text was read piece by piece, other work of the loop coming between: the loop
    // came round before the call was whole.
    EXPECT_EQ(long_call.handed_on_when_the_loop_came_round, std::optional<bool>(false));
    EXPECT_TRUE(long_call.handed_on);
    std::lock_guard lock(observed_.mutex);
    ASSERT_TRUE(observed_.report.has_value());
    EXPECT_EQ(*observed_.report,
              nlohmann::json::parse(R"(["ping:\"pong\"", "long:\"long\"", "short:\"short\""])"));
}

// Keeps the main loop busy just above the bridge's reading of long arguments (an idle source below
// WebKit's own work, input and redraws) from start() until stop(): messages that arrive meanwhile
// find a long one still unread, as they do behind a long text on a busy machine. WebKit's messages
// and the App's posted tasks still run.
class ReadingHold {
public:
    ReadingHold() = default;
    ReadingHold(const ReadingHold&) = delete;
    ReadingHold& operator=(const ReadingHold&) = delete;
    ~ReadingHold() {
        if (source_ != 0) g_source_remove(source_);
    }

    void start() {
        if (source_ != 0 || stopping_) return;
        source_ = g_idle_add_full(G_PRIORITY_HIGH_IDLE + 50, &ReadingHold::hold, this, nullptr);
    }
    // The hold ends at its next turn: what the loop is doing now still runs held.
    void stop() { stopping_ = true; }
    // Whether the reading is held now.
    [[nodiscard]] bool holding() const { return source_ != 0; }

private:
    static gboolean hold(gpointer self) {
        auto* reading = static_cast<ReadingHold*>(self);
        if (!reading->stopping_) return G_SOURCE_CONTINUE;
        reading->source_ = 0;
        return G_SOURCE_REMOVE;
    }

    guint source_ = 0;
    bool stopping_ = false;
};

// A script message as it arrives, before any handler: its command and its arguments (their text,
// or, when they came in pieces, the first piece's).
struct Arrival {
    std::string command;
    std::string args;
    bool in_pieces = false;
    // A piece of a raw body.
    bool body_piece = false;

    // The long call of the tests below, whose text begins {"value":"long".
    [[nodiscard]] bool is_long_call() const {
        return in_pieces && args.starts_with(R"({"value":"long")");
    }
};

Arrival arrival_of(JSCValue* message) {
    Arrival arrival;
    if (message == nullptr || !jsc_value_is_object(message)) return arrival;
    const auto text_of = [](JSCValue* value) {
        GCharPtr text(value != nullptr && jsc_value_is_string(value) ? jsc_value_to_string(value)
                                                                     : nullptr);
        return std::string(text ? text.get() : "");
    };
    GObjectPtr<JSCValue> command(jsc_value_object_get_property(message, "command"));
    GObjectPtr<JSCValue> args(jsc_value_object_get_property(message, "args"));
    GObjectPtr<JSCValue> piece(jsc_value_object_get_property(message, "piece"));
    arrival.command = text_of(command.get());
    arrival.body_piece = piece && jsc_value_is_string(piece.get());
    arrival.in_pieces = args && jsc_value_is_array(args.get());
    if (arrival.in_pieces) {
        GObjectPtr<JSCValue> first(jsc_value_object_get_property_at_index(args.get(), 0));
        arrival.args = text_of(first.get());
    } else {
        arrival.args = text_of(args.get());
    }
    return arrival;
}

// Calls `seen` with each script message that arrives, before the bridge has it; for as long as it
// lives.
class ArrivalWatch {
public:
    explicit ArrivalWatch(std::function<void(const Arrival&)> seen) : seen_(std::move(seen)) {
        hook_ = g_signal_add_emission_hook(signal(), 0, &ArrivalWatch::on_emission, this, nullptr);
    }
    ~ArrivalWatch() { g_signal_remove_emission_hook(signal(), hook_); }
    ArrivalWatch(const ArrivalWatch&) = delete;
    ArrivalWatch& operator=(const ArrivalWatch&) = delete;

private:
    // A window has made the signal's class (watch once one is created).
    static guint signal() {
        return g_signal_lookup("script-message-with-reply-received",
                               WEBKIT_TYPE_USER_CONTENT_MANAGER);
    }
    static gboolean on_emission(GSignalInvocationHint*, guint count, const GValue* values,
                                gpointer self) {
        JSCValue* message = count > 1 ? JSC_VALUE(g_value_get_object(&values[1])) : nullptr;
        static_cast<ArrivalWatch*>(self)->seen_(arrival_of(message));
        return TRUE;
    }

    std::function<void(const Arrival&)> seen_;
    gulong hook_ = 0;
};

// Runs `task` on the main thread once the current signal emission is over.
void soon(std::function<void()> task) {
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
            (*task)();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)), nullptr);
}

void respond_page(const std::map<std::string, std::string_view, std::less<>>& pages,
                  const platform::SchemeRequest& request, platform::SchemeResponder respond) {
    const auto found = pages.find(request.url);
    if (found == pages.end()) {
        std::move(respond)({404, {{"Content-Type", "text/plain"}}, {}});
        return;
    }
    std::move(respond)({200,
                        {{"Content-Type", "text/html"}},
                        platform::Bytes(found->second.begin(), found->second.end())});
}

// Every shape a script can post to the message handler, posted first one at a time (each read as
// it arrives) and then all at once behind a long call of the same page that the test keeps unread
// until the last one has arrived (each waits in line). Both times each is answered as the table
// says: refused with what is wrong with it, or, when it is a call, answered by the command road.
// Only the shell's own world can post to the handler: the page asks the test to run the posting
// there ("go").
constexpr std::string_view kShapesPage = R"(<!doctype html><body><script>
    window.__TAVRO__.invoke("go");
  </script></body>)";
constexpr std::string_view kShapesScript = R"((async () => {
      const handler = window.webkit.messageHandlers.ipc;
      const url = location.href;
      const post = async (message) => {
        try {
          const reply = await handler.postMessage(message);
          return typeof reply === "string" ? JSON.parse(reply) : reply;
        } catch (error) { return "threw " + String(error); }
      };
      const refused = (text) => ({ ok: false, error: "invalid IPC message: " + text });
      const notText = refused("`args` must be the arguments' JSON text, a string or an array of strings");
      const notPairs = refused("`headers` must be an array of [name, value] pairs");
      const notObject = refused("expected an object with `command`, `args` and `headers`");
      const noCommand = refused("`command` must be a string");
      const noUrl = refused("`url` must be a string");
      const tooMany = refused("`args` comes in more than 513 pieces");
      const emptyText = { ok: false, error: "invalid JSON payload for command `sync_echo`: " +
                                            "EOF while parsing a value at line 1 column 0" };
      const echoed = { ok: true, value: "v" };
      const call = (args, headers) => ({ command: "sync_echo", url, args, headers });
      const shapes = [
        ["no pieces", { command: "plugin:app|version", url, args: [], headers: [] },
         refused("`args` is an array of no pieces")],
        ["no pieces, no headers", call([]), refused("`args` is an array of no pieces")],
        ["an empty text", call(""), emptyText],
        ["empty pieces", call(["", ""]), emptyText],
        ["one empty piece", call([""]), emptyText],
        ["a call", call('{"value":"v"}', []), echoed],
        ["a call in pieces", call(['{"value":', '"v"}']), echoed],
        ["a call with empty pieces between", call(["", '{"value":"v"}', ""]), echoed],
        ["a number piece", call([1]), notText],
        ["a null piece after a text", call(['{"value":"v"}', null]), notText],
        ["an object piece", call([{}]), notText],
        ["an array piece", call([['{"value":"v"}']]), notText],
        ["holes", call(new Array(3)), notText],
        ["bytes", call(new Uint8Array([123, 125])), notText],
        ["a hundred thousand empty pieces", call(new Array(100000).fill("")), tooMany],
        ["a hundred thousand pieces", call(new Array(100000).fill(" ")), tooMany],
        ["a lone surrogate in a later piece", call(['{"value":"', "\uDC00", '"}']),
         refused("`args` is not well-formed Unicode text")],
        ["a header of one", call("{}", [["x"]]), notPairs],
        ["a header of three", call("{}", [["x", "1", "2"]]), notPairs],
        ["an empty header", call("{}", [[]]), notPairs],
        ["a header outside a pair", call("{}", ["x", "1"]), notPairs],
        ["a null header", call("{}", [null]), notPairs],
        ["a header name not text", call("{}", [[1, "x"]]),
         refused("a header name must be a string")],
        ["a header value not text", call("{}", [["x", 1]]), refused("header `x` must be a string")],
        ["a null header value", call("{}", [["x", null]]), refused("header `x` must be a string")],
        ["headers as an object", call("{}", { x: "1" }), notPairs],
        ["headers as a text", call("{}", "x: 1"), notPairs],
        ["headers as a number", call("{}", 1), notPairs],
        ["no command", { url, args: "{}", headers: [] }, noCommand],
        ["a number command", { command: 5, url, args: "{}" }, noCommand],
        ["a null command", { command: null, url, args: "{}" }, noCommand],
        ["no url", { command: "sync_echo", args: "{}" }, noUrl],
        ["a null url", { command: "sync_echo", url: null, args: "{}" }, noUrl],
        ["no args", { command: "sync_echo", url }, notText],
        ["null args", call(null), notText],
        ["number args", call(7), notText],
        ["object args", call({ value: "v" }), notText],
        ["a piece of no body", { stream: 7, piece: "AA==" }, false],
        ["a take of no text", { take: 7 }, null],
        ["a number", 42, notObject],
        ["a text", "sync_echo", notObject],
        ["null", null, notObject],
        ["undefined", undefined, notObject],
        ["true", true, notObject],
        ["an array", [call("{}")], notObject],
        ["an empty object", {}, noCommand],
      ];
      const mismatches = (answers) => shapes.flatMap(([name, , expected], i) =>
        JSON.stringify(answers[i]) === JSON.stringify(expected)
          ? [] : [name + ": got " + JSON.stringify(answers[i]).slice(0, 300)]);

      const atOnce = [];
      for (const [, message] of shapes) atOnce.push(await post(message));

      // The test holds the reading from the long call's arrival until the last message's.
      const long = post(call(['{"value":"long","pad":"', "x".repeat(256 * 1024), '"}']));
      const inLine = shapes.map(([, message]) => post(message));
      await post({ command: "ping", url, args: "{}" });
      const longAnswer = await long;
      await post({ command: "report", url, headers: [], args: JSON.stringify({ results: {
        at_once: mismatches(atOnce),
        in_line: mismatches(await Promise.all(inLine)),
        long: JSON.stringify(longAnswer),
      } }) });
    })();)";

TEST_F(GtkCommandRoadTest, EveryShapeAPageCanPostIsAnsweredReadAtOnceOrInLine) {
    CommandRouterFor<kTurnTable> router;
    router.add<"ping">([]() -> Awaitable<CommandReply> { co_return CommandReply::null(); });
    router.add<"release">([]() -> Awaitable<CommandReply> { co_return CommandReply::null(); });
    add_echo_and_report(router);
    app_->set_command_handler(
        [this, road = make_command_handler(app_, router)](platform::InvokeRequest request,
                                                          platform::InvokeResponder respond) {
            if (request.command != "go") {
                road(std::move(request), std::move(respond));
                return;
            }
            auto* webview = dynamic_cast<GtkWebview*>(&app_->window("main")->webview());
            run_in_bridge_world(webview->view(), kShapesScript);
            std::move(respond)(platform::InvokeSuccessJson{"null"});
        });
    const std::map<std::string, std::string_view, std::less<>> pages{
        {"app://localhost/shapes.html", kShapesPage}};
    ASSERT_TRUE(app_->platform().windows().register_scheme(
        "app", [&pages](platform::SchemeRequest request, platform::SchemeResponder respond) {
            respond_page(pages, request, std::move(respond));
        }));
    ASSERT_TRUE(app_->create_window(
        {.label = "main", .title = "Shapes", .url = "app://localhost/shapes.html"}));
    // From the long call's arrival until the last message's: every message between finds it
    // unread.
    ReadingHold reading;
    bool long_arrived = false;
    std::size_t held_arrivals = 0;
    const ArrivalWatch watch([&](const Arrival& arrival) {
        if (arrival.is_long_call() && !long_arrived) {
            long_arrived = true;
            reading.start();
        } else if (reading.holding()) {
            ++held_arrivals;
            if (arrival.command == "ping") reading.stop();
        }
    });

    EXPECT_EQ(run_watched(), 0) << "the page did not report within " << kTestTimeoutSeconds << " s";

    EXPECT_TRUE(long_arrived);
    EXPECT_GT(held_arrivals, 40u) << "the messages did not all arrive behind the long one";
    std::lock_guard lock(observed_.mutex);
    ASSERT_TRUE(observed_.report.has_value());
    EXPECT_EQ((*observed_.report)["at_once"], nlohmann::json::array());
    EXPECT_EQ((*observed_.report)["in_line"], nlohmann::json::array());
    EXPECT_EQ((*observed_.report)["long"], R"({"ok":true,"value":"long"})");
}

// A page posts a long call and is then gone (its window closes, or it goes to another page), or
// stays; meanwhile another window calls. The other window's call is answered at once, whatever the
// long one does; a gone page's long call is dropped, never handed on.
enum class LongCaller { Stays, Navigates, Closes };

constexpr std::string_view kLongCallerPage = R"(<!doctype html><body><script>
    const bridge = window.__TAVRO__;
    bridge.listen("tavro://test-go", ({ payload }) => {
      bridge.invoke("sync_echo", { value: "long", pad: "x".repeat(8000000) }).catch(() => {});
      if (payload === "navigate") location.replace("/gone.html");
    });
    bridge.invoke("sync_echo", { value: "a ready" });
  </script></body>)";
constexpr std::string_view kGonePage = R"(<!doctype html><body><script>
    window.__TAVRO__.invoke("sync_echo", { value: "gone loaded" });
  </script></body>)";
constexpr std::string_view kOtherPage = R"(<!doctype html><body><script>
    window.__TAVRO__.invoke("sync_echo", { value: "b ready" });
  </script></body>)";
constexpr std::string_view kOtherCall = R"(window.__TAVRO__.invoke("sync_echo", { value: "b" })
    .then(() => window.__TAVRO__.invoke("report", { results: [] })))";

class GtkOtherWindowTest : public GtkCommandRoadTest,
                           public ::testing::WithParamInterface<LongCaller> {};

TEST_P(GtkOtherWindowTest, AnotherWindowsCallDoesNotWaitForALongCallAndAGonePagesIsDropped) {
    const LongCaller caller = GetParam();
    CommandRouterFor<kTurnTable> router;
    router.add<"ping">([]() -> Awaitable<CommandReply> { co_return CommandReply::null(); });
    router.add<"release">([]() -> Awaitable<CommandReply> { co_return CommandReply::null(); });
    add_echo_and_report(router);
    // What reached the command road: window, the value's text (the long one as "long"), and
    // whether the reading was held then.
    struct HandedOn {
        std::string window;
        std::string value;
        bool while_held = false;
    };
    std::vector<HandedOn> handed_on;
    ReadingHold reading;
    std::set<std::string> ready;
    app_->set_command_handler(
        [&, road = make_command_handler(app_, router)](platform::InvokeRequest request,
                                                       platform::InvokeResponder respond) {
            const auto* json = std::get_if<platform::JsonPayload>(&request.payload);
            const std::string text = json != nullptr ? json->text : "";
            const std::string value = text.size() > kArgumentPieceUnits ? "long" : text;
            handed_on.push_back({request.window_label, value, reading.holding()});
            if (value.find("ready") != std::string::npos) ready.insert(value);
            if (value.find("ready") != std::string::npos && ready.size() == 2) {
                app_->emit_serialized_to(
                    "a", "tavro://test-go",
                    caller == LongCaller::Navigates ? R"("navigate")" : R"("stay")");
            }
            road(std::move(request), std::move(respond));
        });
    const std::map<std::string, std::string_view, std::less<>> pages{
        {"app://localhost/a.html", kLongCallerPage},
        {"app://localhost/gone.html", kGonePage},
        {"app://localhost/b.html", kOtherPage}};
    ASSERT_TRUE(app_->platform().windows().register_scheme(
        "app", [&pages](platform::SchemeRequest request, platform::SchemeResponder respond) {
            respond_page(pages, request, std::move(respond));
        }));
    const auto other_calls = [this] {
        soon([this] {
            auto other = app_->window("b");
            ASSERT_NE(other, nullptr);
            EXPECT_TRUE(other->webview().evaluate_script(kOtherCall));
        });
    };
    ASSERT_TRUE(app_->create_window({.label = "b", .title = "B", .url = "app://localhost/b.html"}));
    ASSERT_TRUE(app_->create_window({.label = "a", .title = "A", .url = "app://localhost/a.html"}));
    // The reading is held from the long call's arrival until the other window's call has arrived:
    // by then the long text is unread, and its page gone unless it stays.
    const ArrivalWatch watch([&](const Arrival& arrival) {
        if (arrival.is_long_call()) {
            reading.start();
            if (caller == LongCaller::Stays) other_calls();
            if (caller == LongCaller::Closes) {
                soon([this, other_calls] {
                    ASSERT_TRUE(app_->window("a")->close());
                    other_calls();
                });
            }
        } else if (arrival.args.find("gone loaded") != std::string::npos) {
            other_calls();
        } else if (arrival.args == R"({"value":"b"})") {
            reading.stop();
        }
    });

    EXPECT_EQ(run_watched(), 0) << "the other window did not report within " << kTestTimeoutSeconds
                                << " s";

    const auto other = std::ranges::find_if(handed_on, [](const HandedOn& call) {
        return call.window == "b" && call.value == R"({"value":"b"})";
    });
    ASSERT_NE(other, handed_on.end());
    EXPECT_TRUE(other->while_held) << "the other window's call waited for the long one";
    const bool long_handed_on = std::ranges::any_of(
        handed_on, [](const HandedOn& call) { return call.window == "a" && call.value == "long"; });
    if (caller != LongCaller::Stays) {
        EXPECT_FALSE(long_handed_on) << "the call of a page that is gone was handed on";
    }
}

INSTANTIATE_TEST_SUITE_P(LongCallers, GtkOtherWindowTest,
                         ::testing::Values(LongCaller::Stays, LongCaller::Navigates,
                                           LongCaller::Closes),
                         [](const ::testing::TestParamInfo<LongCaller>& info) {
                             switch (info.param) {
                                 case LongCaller::Stays:
                                     return std::string("ItsPageStays");
                                 case LongCaller::Navigates:
                                     return std::string("ItsPageNavigatesAway");
                                 case LongCaller::Closes:
                                     return std::string("ItsWindowCloses");
                             }
                             return std::string();
                         });

// A main document calls a command with JSON arguments and one with a raw body, under the shipped
// permission check, from each kind of origin its response can give it. A call is judged by the
// origin of the document that made it: a document whose origin is opaque gets nothing, whatever
// its address says.
struct DocumentOrigin {
    std::string name{};
    // Where the document comes from: the test's scheme, served with this Content-Security-Policy
    // (if any), or a data: URL.
    bool data_url = false;
    std::string policy{};
    // What the document's `self.origin` is, and the address the check judges its calls by.
    std::string origin{};
    std::string judged_url{};
    bool answered = false;
};

void PrintTo(const DocumentOrigin& page, std::ostream* out) {
    *out << page.name;
}

constexpr std::string_view kOriginPage = R"(<!doctype html><body><script>
    (async () => {
      const bridge = window.__TAVRO__;
      const outcome = (call) => call.then((value) => ({ answered: value }),
                                          (error) => ({ refused: error }));
      const json = await outcome(bridge.invoke("get_current_mode"));
      const raw = await outcome(bridge.invoke("save_file", {}, { body: new Uint8Array([1, 2]) }));
      await bridge.invoke("report", { results: { origin: self.origin, json, raw } });
    })();
  </script></body>)";

class GtkDocumentOriginTest : public GtkBridgeTest,
                              public ::testing::WithParamInterface<DocumentOrigin> {};

TEST_P(GtkDocumentOriginTest, ACallIsJudgedByTheOriginOfItsDocument) {
    const DocumentOrigin& page = GetParam();
    auto context = config::generated_context();
    ASSERT_TRUE(context) << context.error();
    const config::CommandAuthority& authority = context->authority;
    std::vector<std::string> judged;
    app_->set_permission_check([&](const platform::InvokeRequest& call) -> Status {
        // The test's own way out, which no capability names.
        if (call.command == "report") return {};
        judged.push_back(call.page_url);
        return config::check_call(authority, call.command, call.window_label, call.webview_label,
                                  call.page_url);
    });
    app_->set_command_handler(
        [this](platform::InvokeRequest request, platform::InvokeResponder respond) {
            if (request.command == "report") {
                const auto* json = std::get_if<platform::JsonPayload>(&request.payload);
                std::lock_guard lock(observed_.mutex);
                observed_.report = results_of(json ? json->text : "");
                app_->exit(0);
            }
            std::move(respond)(platform::InvokeSuccessJson{R"("answered")"});
        });
    const std::string url =
        page.data_url ? "data:text/html;base64," +
                            base64::encode(platform::Bytes(kOriginPage.begin(), kOriginPage.end()))
                      : "app://localhost/" + page.name + ".html";
    ASSERT_TRUE(app_->platform().windows().register_scheme(
        "app", [&](platform::SchemeRequest request, platform::SchemeResponder respond) {
            if (request.url != url) {
                std::move(respond)({404, {{"Content-Type", "text/plain"}}, {}});
                return;
            }
            platform::Headers headers{{"Content-Type", "text/html"}};
            if (!page.policy.empty()) headers.emplace_back("Content-Security-Policy", page.policy);
            std::move(respond)(
                {200, std::move(headers), platform::Bytes(kOriginPage.begin(), kOriginPage.end())});
        }));
    ASSERT_TRUE(app_->create_window({.label = "main", .title = "Origin", .url = url}));

    EXPECT_EQ(run_watched(), 0) << "the page did not report within " << kTestTimeoutSeconds << " s";

    std::lock_guard lock(observed_.mutex);
    ASSERT_TRUE(observed_.report.has_value());
    const nlohmann::json expected_json =
        page.answered ? nlohmann::json{{"answered", "answered"}}
                      : nlohmann::json{{"refused", "Command get_current_mode not allowed by ACL"}};
    const nlohmann::json expected_raw =
        page.answered ? nlohmann::json{{"answered", "answered"}}
                      : nlohmann::json{{"refused", "Command save_file not allowed by ACL"}};
    EXPECT_EQ((*observed_.report)["origin"], page.origin);
    EXPECT_EQ((*observed_.report)["json"], expected_json);
    EXPECT_EQ((*observed_.report)["raw"], expected_raw);
    ASSERT_FALSE(judged.empty());
    for (const std::string& judged_url : judged) EXPECT_EQ(judged_url, page.judged_url);
}

INSTANTIATE_TEST_SUITE_P(
    Origins, GtkDocumentOriginTest,
    ::testing::Values(DocumentOrigin{.name = "Own",
                                     .origin = "app://localhost",
                                     .judged_url = "app://localhost/Own.html",
                                     .answered = true},
                      DocumentOrigin{.name = "Sandboxed",
                                     .policy = "sandbox allow-scripts",
                                     .origin = "null",
                                     .judged_url = "",
                                     .answered = false},
                      DocumentOrigin{.name = "DataUrl",
                                     .data_url = true,
                                     .origin = "null",
                                     .judged_url = "",
                                     .answered = false},
                      // A sandbox that keeps the document's origin changes nothing for its calls.
                      DocumentOrigin{.name = "SandboxedKeepingItsOrigin",
                                     .policy = "sandbox allow-scripts allow-same-origin",
                                     .origin = "app://localhost",
                                     .judged_url = "app://localhost/SandboxedKeepingItsOrigin.html",
                                     .answered = true}),
    [](const ::testing::TestParamInfo<DocumentOrigin>& info) { return info.param.name; });

// A long answer that comes after its page has been replaced, each way a page can be, has no one
// to take it: once the new document has seen an answer given after it, no take of any number the
// bridge has given out reaches a text. Only the shell's own world can take, so the test runs the
// takes there ("probe").
enum class Replaced { Reloaded, ItsProcessEnded, ByAnotherSite };

constexpr std::string_view kReplacedPage = R"(<!doctype html><body><script>
    (async () => {
      const bridge = window.__TAVRO__;
      if (await bridge.invoke("first")) {
        bridge.invoke("held_long");
        return;
      }
      await bridge.invoke("answer_held");
      await bridge.invoke("probe");
    })();
  </script></body>)";
constexpr std::string_view kTakeEveryNumber = R"((async () => {
      const handler = window.webkit.messageHandlers.ipc;
      const taken = [];
      for (let id = 1; id <= 4; id += 1) taken.push(await handler.postMessage({ take: id }));
      await handler.postMessage({ command: "report", url: location.href, headers: [],
                                  args: JSON.stringify({ results: taken.map((piece) =>
                                    typeof piece === "string" ? piece.length : piece) }) });
    })();)";

class GtkReplacedPageTest : public GtkBridgeTest, public ::testing::WithParamInterface<Replaced> {};

TEST_P(GtkReplacedPageTest, ALongAnswerForAReplacedPageIsNotHeld) {
    const Replaced replaced = GetParam();
    std::optional<platform::InvokeResponder> held;
    bool first = true;
    app_->set_command_handler([this, &held, &first, replaced](platform::InvokeRequest request,
                                                              platform::InvokeResponder respond) {
        auto& webview = app_->window("main")->webview();
        WebKitWebView* view = dynamic_cast<GtkWebview&>(webview).view();
        if (request.command == "first") {
            std::move(respond)(platform::InvokeSuccessJson{first ? "true" : "false"});
            first = false;
        } else if (request.command == "held_long") {
            held = std::move(respond);
            soon([&webview, view, replaced] {
                switch (replaced) {
                    case Replaced::Reloaded:
                        EXPECT_TRUE(webview.reload());
                        return;
                    case Replaced::ItsProcessEnded:
                        webkit_web_view_terminate_web_process(view);
                        EXPECT_TRUE(webview.reload());
                        return;
                    case Replaced::ByAnotherSite:
                        EXPECT_TRUE(webview.navigate("app://elsewhere/replaced.html"));
                        return;
                }
            });
        } else if (request.command == "answer_held") {
            // Twice the piece: held for the page to take, were there a page to take it.
            const std::string value(2 * kTextPieceBytes, 'x');
            ASSERT_TRUE(held.has_value());
            std::move (*held)(platform::InvokeSuccessJson{string_json(value)});
            held.reset();
            // Given after the long one, on the same thread: it reaches the page after it.
            std::move(respond)(platform::InvokeSuccessJson{"null"});
        } else if (request.command == "probe") {
            run_in_bridge_world(view, kTakeEveryNumber);
            std::move(respond)(platform::InvokeSuccessJson{"null"});
        } else if (request.command == "report") {
            const auto* json = std::get_if<platform::JsonPayload>(&request.payload);
            std::lock_guard lock(observed_.mutex);
            observed_.report = results_of(json ? json->text : "");
            std::move(respond)(platform::InvokeSuccessJson{"null"});
            app_->exit(0);
        }
    });
    const std::map<std::string, std::string_view, std::less<>> pages{
        {"app://localhost/replaced.html", kReplacedPage},
        {"app://elsewhere/replaced.html", kReplacedPage}};
    ASSERT_TRUE(app_->platform().windows().register_scheme(
        "app", [&pages](platform::SchemeRequest request, platform::SchemeResponder respond) {
            respond_page(pages, request, std::move(respond));
        }));
    ASSERT_TRUE(app_->create_window(
        {.label = "main", .title = "Replaced", .url = "app://localhost/replaced.html"}));

    EXPECT_EQ(run_watched(), 0) << "the page did not report within " << kTestTimeoutSeconds << " s";

    std::lock_guard lock(observed_.mutex);
    ASSERT_TRUE(observed_.report.has_value());
    EXPECT_EQ(*observed_.report, nlohmann::json::parse("[null, null, null, null]"));
}

INSTANTIATE_TEST_SUITE_P(Ways, GtkReplacedPageTest,
                         ::testing::Values(Replaced::Reloaded, Replaced::ItsProcessEnded,
                                           Replaced::ByAnotherSite),
                         [](const ::testing::TestParamInfo<Replaced>& info) {
                             switch (info.param) {
                                 case Replaced::Reloaded:
                                     return std::string("Reloaded");
                                 case Replaced::ItsProcessEnded:
                                     return std::string("ItsProcessEnded");
                                 case Replaced::ByAnotherSite:
                                     return std::string("ByAnotherSite");
                             }
                             return std::string();
                         });

// A call whose body ends before it is whole, each way it can: once the call is over, the bridge
// holds nothing of its body (the body, which only the bridge and the call hold, is gone). The page
// sends 10 MB; the command reads none of it.
enum class BodyEnd { AnsweredAtOnce, StoppedWhileFull, WindowCloses };

constexpr std::string_view kBodyEndPage = R"(<!doctype html><body><script>
    const bridge = window.__TAVRO__;
    const over = () => bridge.invoke("report");
    bridge.invoke("take_body", {}, { body: new Uint8Array(10 * 1024 * 1024) }).then(over, over);
  </script></body>)";

// The body pieces that reach the shell before every piece on its way waits for the body to be
// wanted, when its reader reads none: the first piece that fills it, then one more from each other
// piece already on its way.
constexpr std::size_t kPiecesUntilAllWait =
    (platform::RawBody::kHeldBytes + kArgumentPieceUnits / 4 * 3 - 1) /
        (kArgumentPieceUnits / 4 * 3) +
    kPiecesInFlight - 1;

class GtkBodyEndTest : public GtkBridgeTest, public ::testing::WithParamInterface<BodyEnd> {};

TEST_P(GtkBodyEndTest, NothingOfABodyThatEndedEarlyIsHeld) {
    const BodyEnd end = GetParam();
    std::weak_ptr<platform::RawBody> seen;
    Body body;
    std::optional<platform::InvokeResponder> call;
    std::optional<bool> body_gone;
    // After everything the bridge has been given to do so far.
    const auto look = [&] {
        app_->post_to_main([&] {
            body_gone = seen.expired();
            app_->exit(0);
        });
    };
    app_->set_command_handler(
        [&](platform::InvokeRequest request, platform::InvokeResponder respond) {
            if (request.command == "report") {
                std::move(respond)(platform::InvokeSuccessJson{"null"});
                look();
                return;
            }
            body = std::get<Body>(request.payload);
            seen = body;
            if (end == BodyEnd::AnsweredAtOnce) {
                body.reset();
                std::move(respond)(platform::InvokeSuccessJson{"null"});
                return;
            }
            call = std::move(respond);
        });
    const std::map<std::string, std::string_view, std::less<>> pages{
        {"app://localhost/body.html", kBodyEndPage}};
    ASSERT_TRUE(app_->platform().windows().register_scheme(
        "app", [&pages](platform::SchemeRequest request, platform::SchemeResponder respond) {
            respond_page(pages, request, std::move(respond));
        }));
    ASSERT_TRUE(app_->create_window(
        {.label = "main", .title = "Body", .url = "app://localhost/body.html"}));
    // Once every piece on its way waits: no piece comes after the end to find the body stopped.
    std::size_t pieces = 0;
    const ArrivalWatch watch([&](const Arrival& arrival) {
        if (!arrival.body_piece || ++pieces != kPiecesUntilAllWait) return;
        soon([&] {
            ASSERT_TRUE(call.has_value());
            if (end == BodyEnd::StoppedWhileFull) {
                // As save_file does when its dialog is cancelled.
                body->stop();
                body.reset();
                std::move (*call)(platform::InvokeSuccessJson{"null"});
                call.reset();
                return;
            }
            ASSERT_TRUE(app_->window("main")->close());
            body.reset();
            std::move (*call)(platform::InvokeSuccessJson{"null"});
            call.reset();
            look();
        });
    });

    EXPECT_EQ(run_watched(), 0) << "the call did not end within " << kTestTimeoutSeconds << " s";

    ASSERT_TRUE(body_gone.has_value());
    EXPECT_TRUE(*body_gone) << "the bridge still holds the body of a call that is over";
    if (end != BodyEnd::AnsweredAtOnce) {
        EXPECT_EQ(pieces, kPiecesUntilAllWait) << "a piece came after every one on its way waited";
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, GtkBodyEndTest,
                         ::testing::Values(BodyEnd::AnsweredAtOnce, BodyEnd::StoppedWhileFull,
                                           BodyEnd::WindowCloses),
                         [](const ::testing::TestParamInfo<BodyEnd>& info) {
                             switch (info.param) {
                                 case BodyEnd::AnsweredAtOnce:
                                     return std::string("AnsweredAtOnce");
                                 case BodyEnd::StoppedWhileFull:
                                     return std::string("StoppedWhileFull");
                                 case BodyEnd::WindowCloses:
                                     return std::string("WindowCloses");
                             }
                             return std::string();
                         });

}  // namespace
}  // namespace tavro::platform_gtk
