// The life of web bundles over several starts of the application, with the update server a real
// HTTPS server on 127.0.0.1 (test CA) reached under the shipped update host through the test-only
// transfer tweak: check → install → "web-bundle-ready" → web_bundle_apply → the next start serves
// the new bundle on probation → the confirmation keeps it; a bundle that never confirms is rolled
// back after its boot windows and the previous one is served again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "config/embedded_config.h"
#include "platform/headless/headless_platform.h"
#include "support/bundle_update_fixture.h"
#include "support/https_test_server.h"
#include "support/local_services.h"
#include "support/road_fixture.h"
#include "support/test_ca.h"
#include "web_bundle/bundle_server.h"
#include "web_bundle/bundle_state.h"
#include "web_bundle/bundle_store.h"
#include "web_bundle/http_bundle_fetcher.h"
#include "web_bundle/web_bundle_commands.h"
#include "web_bundle/web_bundle_task.h"

namespace tavro::web_bundle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

// The shipped configuration's update host.
constexpr std::string_view kUpdateHost = "tavro.im";

class UpdateOverHttps : public ::testing::Test {
protected:
    void SetUp() override {
        auto parsed = config::ApplicationConfig::parse(config::embedded_config().application.text);
        ASSERT_TRUE(parsed) << parsed.error();
        config_.emplace(std::move(*parsed));
        ASSERT_EQ(update_source::default_update_base(),
                  "https://" + std::string(kUpdateHost) + "/updates");
        // The server publishes the files of a folder under "/updates/".
        server_.set_handler([folder = published_](const testing::RecordedRequest& request) {
            const std::string prefix = "/updates/";
            const fs::path file = folder / request.target.substr(prefix.size());
            if (request.target.rfind(prefix, 0) != 0 ||
                request.target.find("..") != std::string::npos || !fs::is_regular_file(file)) {
                return testing::TestReply{.status = 404};
            }
            return testing::TestReply{.body = read_file(file),
                                      .framing = testing::TestReply::Framing::Chunked,
                                      .chunk_bytes = 16 * 1024};
        });
        fs::create_directories(published_ / "stable");
        tweak_->route(std::string(kUpdateHost), server_.port());
    }

    void TearDown() override { stop(); }

    void stop() {
        if (headless_.app) headless_.app->shutdown();
        headless_ = {};
    }

    // One start of the application: its set-up of the web bundle as the product's assembly does
    // it, with the update check on the HTTPS fetcher, and the web-bundle commands.
    void start() {
        stop();
        headless_ = platform_headless::make_headless_app(
            {.app_data_base = dir_.path() / "data", .downloads = std::nullopt});
        auto window = headless_.app->create_window(
            {.label = "main", .title = "Tavro", .url = "app://localhost/"});
        ASSERT_TRUE(window.has_value()) << window.error();
        const UpdateCheckSettings check{
            .make_fetcher = http_bundle_fetcher_factory(tweak_),
            .trusted_keys = [key = signer_.public_key_text()] { return std::vector{key}; },
        };
        // The boot window is short; no periodic check runs during the test.
        const TaskSchedule schedule{.boot_window = 50ms, .first_delay = 1h, .check_interval = 1h};
        ASSERT_TRUE(init_web_bundle(*headless_.app, *config_, {.check = check, .task = schedule}));
        router_ = std::make_unique<commands::ProductRouter>();
        register_web_bundle_commands(*router_);
        headless_.app->set_command_handler(make_command_handler(headless_.app, *router_));
        // The next start is this test's own start(); the restart only counts.
        headless_.app->set_relauncher([this] {
            ++restarts_;
            return Status{};
        });
    }

    platform_headless::HeadlessPlatform& platform() { return *headless_.platform; }
    fs::path root() const { return dir_.path() / "data" / "inc.qorv.tavro" / "web-bundles"; }

    std::shared_ptr<platform_headless::InvokeRecord> invoke(const std::string& command) {
        return platform().window("main")->headless_webview().page_invoke(
            command, platform::JsonPayload{"{}"});
    }

    std::string call(const std::string& command) {
        auto record = invoke(command);
        platform().loop().run_until([&] { return record->answered(); }, 60s);
        if (!record->answered()) return "unanswered";
        return testing::describe_reply(*record->reply());
    }

    // web_bundle_apply: the program restarts and nothing is answered.
    void apply() {
        const int before = restarts_;
        auto record = invoke("web_bundle_apply");
        platform().loop().run_until([&] { return platform().loop().exit_code().has_value(); }, 60s);
        EXPECT_TRUE(headless_.app->restart_requested());
        EXPECT_EQ(restarts_, before + 1);
        EXPECT_FALSE(record->answered());
    }

    // The start page as the front end's scheme serves it now ("404" from the embedded front end,
    // which this test leaves out).
    std::string start_page() {
        const auto response = serve_bundle_request(
            *headless_.app, {.method = "GET", .url = "app://localhost/"}, BundleServerSettings{});
        if (response.status != 200) return std::to_string(response.status);
        return std::string(response.body.begin(), response.body.end());
    }

    // Publishes a bundle of `version` whose start page names it.
    void publish(const std::string& version) {
        const std::string zip = testing::build_zip(
            {testing::deflated("index.html", "<p>" + version + "</p>"),
             testing::deflated("assets/app.js", "console.log('" + version + "')")});
        const Manifest manifest{
            .version = version,
            .web_commit = "e2e",
            .min_shell = "0.1.0",
            .sha256 = testing::hex_digest(zip),
            .url = "bundles/" + version + ".zip",
            .created = "2026-11-18T00:00:00Z",
            .channel = "stable",
            .platform = std::string(kBundlePlatform),
            .expires = "2099-01-01T00:00:00Z",
        };
        const std::string body = testing::manifest_json(manifest);
        write_file(published_ / "stable" / "latest.json", body);
        write_file(published_ / "stable" / "latest.json.minisig", signer_.sign(body));
        write_file(published_ / "stable" / "bundles" / (version + ".zip"), zip);
    }

    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto& e : platform().window("main")->headless_webview().delivered_events()) {
            out.push_back(e.event + " " + e.json_payload);
        }
        return out;
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(lines_mutex_);
        return lines_;
    }

    testing::TempDir dir_;
    fs::path published_ = dir_.path() / "published";
    testing::TestCa ca_;
    testing::HttpsTestServer server_{{.certificate = ca_.issue({std::string(kUpdateHost)})}};
    std::shared_ptr<testing::LocalServices> tweak_ =
        std::make_shared<testing::LocalServices>(ca_.root_pem());
    testing::MinisignSigner signer_;
    std::optional<config::ApplicationConfig> config_;
    platform_headless::HeadlessApp headless_;
    std::unique_ptr<commands::ProductRouter> router_;
    int restarts_ = 0;
    std::mutex lines_mutex_;
    std::vector<std::string> lines_;
    ScopedDiagWriter capture_{[this](std::string_view line) {
        std::lock_guard lock(lines_mutex_);
        lines_.emplace_back(line);
    }};
};

TEST_F(UpdateOverHttps, ABundleIsInstalledAppliedConfirmedAndKept) {
    const std::string version = "2026.11.18-1";
    publish(version);
    start();
    EXPECT_EQ(start_page(), "404");

    const std::string checked = call("web_bundle_check_now");
    EXPECT_NE(checked.find(R"("pending":"2026.11.18-1")"), std::string::npos) << checked;
    EXPECT_NE(checked.find(R"("last_error":null)"), std::string::npos) << checked;
    EXPECT_EQ(events(), std::vector<std::string>{R"(web-bundle-ready {"version":"2026.11.18-1"})"});
    EXPECT_EQ(read_marker(root(), Marker::Pending), version);
    // The server was asked for exactly the three files, each with a plain GET.
    std::vector<std::string> asked;
    for (const auto& request : server_.requests()) {
        asked.push_back(request.method + " " + request.target);
        EXPECT_TRUE(request.all("cookie").empty());
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"GET /updates/stable/latest.json",
                                               "GET /updates/stable/latest.json.minisig",
                                               "GET /updates/stable/bundles/2026.11.18-1.zip"}));
    // Until the restart, the running front end stays what it was.
    EXPECT_EQ(start_page(), "404");
    apply();

    // The next start serves the new bundle, on probation, until the front end confirms.
    start();
    EXPECT_EQ(read_marker(root(), Marker::Probation), version);
    EXPECT_EQ(start_page(), "<p>2026.11.18-1</p>");
    EXPECT_EQ(call("web_bundle_booted"), "ok:true");

    // Confirmed: the start after keeps it, with nothing on probation.
    start();
    EXPECT_EQ(read_marker(root(), Marker::Probation), std::nullopt);
    EXPECT_EQ(start_page(), "<p>2026.11.18-1</p>");
    // The server offers nothing newer now.
    const std::string again = call("web_bundle_check_now");
    EXPECT_NE(again.find(R"("installed":"2026.11.18-1","pending":null)"), std::string::npos)
        << again;
    EXPECT_NE(again.find(R"("last_error":null)"), std::string::npos) << again;
    EXPECT_EQ(events(), std::vector<std::string>{});
    EXPECT_EQ(lines(), std::vector<std::string>{});
}

TEST_F(UpdateOverHttps, ABundleThatNeverConfirmsIsRolledBack) {
    const std::string good = "2026.11.18-1";
    const std::string bad = "2026.11.19-1";
    // A first bundle, installed, applied and confirmed.
    publish(good);
    start();
    ASSERT_NE(call("web_bundle_check_now").find(R"("pending":"2026.11.18-1")"), std::string::npos);
    apply();
    start();
    ASSERT_EQ(call("web_bundle_booted"), "ok:true");

    // A newer one, installed and applied; its front end never confirms.
    publish(bad);
    ASSERT_NE(call("web_bundle_check_now").find(R"("pending":"2026.11.19-1")"), std::string::npos);
    apply();
    start();
    EXPECT_EQ(start_page(), "<p>2026.11.19-1</p>");
    // The first boot window ends unconfirmed: a strike, nothing more.
    ASSERT_TRUE(platform().loop().run_until([&] { return fs::exists(root() / "strikes"); }, 60s));
    EXPECT_EQ(read_file(root() / "strikes"), "1");
    EXPECT_EQ(start_page(), "<p>2026.11.19-1</p>");

    // The second start's boot window ends unconfirmed too: rolled back, the "main" webview
    // reloaded, and the previous bundle served again.
    start();
    ASSERT_TRUE(platform().loop().run_until(
        [&] { return read_marker(root(), Marker::Current) == good; }, 60s));
    EXPECT_EQ(start_page(), "<p>2026.11.18-1</p>");
    ASSERT_TRUE(platform().loop().run_until(
        [&] { return !platform().log().entries_for("webview:main").empty(); }, 60s));
    EXPECT_EQ(lines(),
              std::vector<std::string>{"[web-bundle] 2026.11.19-1 did not boot; reverted\n"});
    EXPECT_FALSE(fs::exists(root() / bad));
    EXPECT_EQ(load_bundle_state(headless_.app->try_state<WebBundle>()->paths).failed_version, bad);

    // The server still offers it; a check refuses it and installs nothing.
    const std::string refused = call("web_bundle_check_now");
    EXPECT_NE(refused.find(R"("pending":null)"), std::string::npos) << refused;
    EXPECT_NE(refused.find(R"(bundle 2026.11.19-1 failed to boot before)"), std::string::npos)
        << refused;

    // Later starts keep serving the previous bundle.
    start();
    EXPECT_EQ(start_page(), "<p>2026.11.18-1</p>");
}

}  // namespace
}  // namespace tavro::web_bundle
