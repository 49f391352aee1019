// The GTK backend with a real WebKit page: the page runs pages/bridge_checks.js against the bridge
// and reports each outcome; the test's command handler plays the command road (echoes, errors,
// answers from other threads, dropped answers, events). Needs a display and a session bus
// (scripts/with-desktop-session.sh); skipped without them. WebKit keeps the page's data in a
// temporary folder of the test's own, never in the user's application folders.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/json_writer.h"
#include "base/text.h"
#include "platform/gtk/gtk_platform.h"
#include "runtime/app.h"
#include "support/temp_dir.h"

namespace tavro::gtk {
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
    if (name == "bridge.html" || name == "bridge_checks.js") {
        const std::string type = name.ends_with(".js") ? "text/javascript" : "text/html";
        return {200, {{"Content-Type", type}}, read_page(name)};
    }
    return {404, {{"Content-Type", "text/plain"}}, {}};
}

struct Observed {
    std::mutex mutex;
    std::optional<nlohmann::json> report;
    std::vector<platform::InvokeRequest> raw_calls;
    std::vector<std::string> navigations;
    std::vector<std::string> new_windows;
};

std::string string_json(std::string_view text) {
    return json::to_json_string_literal(text);
}

class BridgeRoad {
public:
    BridgeRoad(App& app, Observed& observed) : app_(app), observed_(observed) {}

    void operator()(platform::InvokeRequest request, platform::InvokeResponder respond) {
        const std::string command = request.command;
        const auto* json = std::get_if<platform::JsonPayload>(&request.payload);
        if (command == "echo") {
            respond(platform::InvokeSuccessJson{json ? json->text : "null"});
        } else if (command == "thread_echo") {
            std::thread([text = json ? json->text : "null",
                         respond = std::move(respond)]() mutable {
                respond(platform::InvokeSuccessJson{text});
            }).detach();
        } else if (command == "fail_string") {
            respond(platform::InvokeError{string_json("boom")});
        } else if (command == "fail_record") {
            respond(platform::InvokeError{R"({"code":"E_TEST","message":"a record"})"});
        } else if (command == "drop") {
            // The responder goes away unused.
        } else if (command == "bytes_answer") {
            respond(platform::InvokeSuccessBytes{{0, 1, 2, 255}});
        } else if (command == "capped") {
            // Its body's limit is the App's (1024 bytes): a larger one never gets here.
            auto* bytes = std::get_if<platform::Bytes>(&request.payload);
            const std::size_t size = bytes ? bytes->size() : 0;
            respond(platform::InvokeSuccessJson{"{\"length\":" + std::to_string(size) + "}"});
        } else if (command == "echo_bytes" || command == "raw_json") {
            auto* bytes = std::get_if<platform::Bytes>(&request.payload);
            const std::size_t size = bytes ? bytes->size() : 0;
            platform::Bytes echoed = bytes ? *bytes : platform::Bytes{};
            {
                std::lock_guard lock(observed_.mutex);
                observed_.raw_calls.push_back(std::move(request));
            }
            if (command == "raw_json") {
                respond(platform::InvokeSuccessJson{"{\"length\":" + std::to_string(size) + "}"});
            } else {
                respond(platform::InvokeSuccessBytes{std::move(echoed)});
            }
        } else if (command == "describe") {
            // The call as it arrived, every text as a JSON string.
            std::string headers;
            for (const auto& [name, value] : request.headers) {
                if (!headers.empty()) headers += ',';
                headers += '[' + string_json(name) + ',' + string_json(value) + ']';
            }
            respond(platform::InvokeSuccessJson{"{\"command\":" + string_json(command) +
                                                ",\"args\":" + string_json(json ? json->text : "") +
                                                ",\"headers\":[" + headers + "]}"});
        } else if (command == "emit_test_event") {
            app_.emit_serialized("tavro://test", R"({"__proto__":{"polluted":true},"n":5})");
            respond(platform::InvokeSuccessJson{"null"});
        } else if (command == "report") {
            {
                std::lock_guard lock(observed_.mutex);
                auto parsed = nlohmann::json::parse(json ? json->text : "null", nullptr, false);
                observed_.report = parsed.is_object() ? parsed["results"] : parsed;
            }
            respond(platform::InvokeSuccessJson{"null"});
            app_.exit(0);
        } else {
            respond(platform::InvokeError{string_json("Command " + command + " not found")});
        }
    }

private:
    App& app_;
    Observed& observed_;
};

class GtkBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test runs in a process of its own, so the variables need no restoring.
        ::setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (folder_ / "cache").c_str(), 1);
        auto platform = GtkPlatform::create({});
        if (!platform) GTEST_SKIP() << "no desktop session: " << platform.error();
        app_ = App::create(std::move(*platform));
    }
    void TearDown() override {
        if (app_) app_->shutdown();
    }

    testing::TempDir temp_;
    const std::filesystem::path folder_ = temp_.path();
    AppHandle app_;
    Observed observed_;
};

TEST_F(GtkBridgeTest, PageCallsAnswersAndEventsGoThroughTheBridge) {
    app_->set_command_handler(BridgeRoad(*app_, observed_));
    app_->set_raw_body_limits(
        [](std::string_view command) -> std::optional<platform::RawBodyLimit> {
            if (command != "capped") return std::nullopt;
            return platform::RawBodyLimit{.max_bytes = 1024, .refusal = "capped: too large"};
        });
    ASSERT_TRUE(app_->platform().windows().register_scheme(
        "app", [](platform::SchemeRequest request, platform::SchemeResponder respond) {
            respond(serve_page(request));
        }));
    platform::WindowOptions options{
        .label = "main", .title = "Bridge", .url = "app://localhost/bridge.html"};
    options.hooks.on_navigation = [this](std::string_view url) {
        std::lock_guard lock(observed_.mutex);
        observed_.navigations.emplace_back(url);
        return url.starts_with("app://localhost/") ? platform::NavigationDecision::Allow
                                                   : platform::NavigationDecision::Cancel;
    };
    options.hooks.on_new_window = [this](std::string_view url) {
        std::lock_guard lock(observed_.mutex);
        observed_.new_windows.emplace_back(url);
    };
    ASSERT_TRUE(app_->create_window(std::move(options)));
    // A test that never hears from its page ends instead of hanging.
    guint watchdog = g_timeout_add_seconds(
        kTestTimeoutSeconds,
        [](gpointer app) -> gboolean {
            static_cast<App*>(app)->exit(1);
            return G_SOURCE_REMOVE;
        },
        app_.get());

    EXPECT_EQ(app_->run(), 0) << "the page did not report within " << kTestTimeoutSeconds << " s";
    g_source_remove(watchdog);

    std::lock_guard lock(observed_.mutex);
    ASSERT_TRUE(observed_.report.has_value());
    ASSERT_TRUE(observed_.report->is_object()) << observed_.report->dump();
    for (const auto& [name, outcome] : observed_.report->items()) {
        EXPECT_EQ(outcome, true) << name << ": " << outcome.dump();
    }
    EXPECT_GE(observed_.report->size(), 20u);

    ASSERT_EQ(observed_.raw_calls.size(), 2u);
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

TEST_F(GtkBridgeTest, DownloadsOfTheProgramsOwnSchemeAreMadeByTheBackend) {
    ASSERT_TRUE(app_->platform().windows().register_scheme(
        "app", [](platform::SchemeRequest request, platform::SchemeResponder respond) {
            // Answered from another thread, as the bundle server does.
            std::thread([request = std::move(request), respond = std::move(respond)]() mutable {
                respond(serve_downloads(request));
            }).detach();
        }));
    const testing::TempDir downloads;
    const std::string folder = downloads.path().string();
    DownloadLog log;
    platform::WindowOptions options{
        .label = "main", .title = "Downloads", .url = "app://localhost/downloads.html"};
    options.hooks.on_download = [&](platform::DownloadEvent& event) {
        log.events.push_back(event);
        if (event.stage == platform::DownloadEvent::Stage::Requested) {
            // As the shell's hook does: a name from the URL, in the Downloads folder.
            const std::string url = event.source_url;
            event.destination = folder + "/" + url.substr(url.rfind('/') + 1);
        } else if (++log.finished == 3) {
            app_->exit(0);
        }
        return true;
    };
    ASSERT_TRUE(app_->create_window(std::move(options)));
    guint watchdog = g_timeout_add_seconds(
        kTestTimeoutSeconds,
        [](gpointer app) -> gboolean {
            static_cast<App*>(app)->exit(1);
            return G_SOURCE_REMOVE;
        },
        app_.get());
    EXPECT_EQ(app_->run(), 0) << "three downloads did not finish";
    g_source_remove(watchdog);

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

}  // namespace
}  // namespace tavro::gtk
