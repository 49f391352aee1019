// The program's start-up end to end on the headless platform: the compiled-in context, a real
// single-instance socket in a private runtime folder, real files for the window state and the web
// bundle, the real setup step, deep-link reception and routing.
#include "app/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/setup.h"
#include "base/diagnostics.h"
#include "cloud/cloud_service.h"
#include "cloud/identity_link.h"
#include "config/service_hosts.h"
#include "identity/cache/cache_store.h"
#include "identity/http/identity_client.h"
#include "identity/sign_in/sign_in_state.h"
#include "platform/headless/headless_platform.h"
#include "platform/linux/instance_paths.h"
#include "shell/deep_link.h"
#include "shell/pending_route.h"
#include "shell/tray.h"
#include "shell/window_state.h"
#include "shell/windows.h"
#include "support/road_fixture.h"
#include "support/run_command.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavro::app {
namespace {

using namespace std::chrono_literals;

// How long a test waits for the program to do something before it gives up: a guard against a
// hang, not a measure; a whole launch under the sanitizers on a busy machine takes seconds.
constexpr auto kPatience = 60s;

using tavro::testing::TempDir;

constexpr const char* kProgram = "/usr/bin/tavro";

// Chooses the custom-scheme sign-in return for the life of the object.
class ScopedSignInScheme {
public:
    ScopedSignInScheme() { ::setenv("TAVRO_SIGNIN_SCHEME", "1", 1); }
    ~ScopedSignInScheme() { ::unsetenv("TAVRO_SIGNIN_SCHEME"); }
    ScopedSignInScheme(const ScopedSignInScheme&) = delete;
    ScopedSignInScheme& operator=(const ScopedSignInScheme&) = delete;
};

class RunTest : public ::testing::Test {
protected:
    RunOptions options() const {
        RunOptions options;
        options.runtime_dir = runtime_.path().string();
        // The test's process must not end under it: its jobs are held up only by the test, which
        // has a patience of its own.
        options.ending_jobs_wait = kPatience * 10;
        return options;
    }

    PlatformFactory headless_factory() {
        return [this]() -> Result<std::unique_ptr<platform::Platform>> {
            auto platform = std::make_unique<platform_headless::HeadlessPlatform>(
                platform_headless::HeadlessOptions{.app_data_base = data_.path(),
                                                   .downloads = std::nullopt});
            platform_ = platform.get();
            // A keyring outlives the program: the next start finds the credential it left.
            if (carried_key_) {
                platform->memory_credentials().set("inc.qorv.tavro", "session-store-key",
                                                   *carried_key_, [](Status) {});
            }
            return std::unique_ptr<platform::Platform>(std::move(platform));
        };
    }

    // Builds the running instance and lets its loop run the setup step.
    std::unique_ptr<AssembledApp> launch(std::vector<std::string> args, RunOptions opts) {
        auto built = AssembledApp::build(headless_factory(), std::move(args), std::move(opts));
        EXPECT_TRUE(built.has_value()) << "the launch ended with " << built.error().exit_code;
        if (!built) return nullptr;
        (*built)->start();
        platform_->loop().run_until([&] { return platform_->window("main") != nullptr; },
                                    kPatience);
        EXPECT_NE(platform_->window("main"), nullptr) << "the setup step did not build the window";
        return std::move(*built);
    }
    std::unique_ptr<AssembledApp> launch(std::vector<std::string> args) {
        return launch(std::move(args), options());
    }

    std::vector<std::string> navigate_events() const {
        std::vector<std::string> routes;
        for (const auto& event : platform_->window("main")->headless_webview().delivered_events()) {
            if (event.event == "tavro://navigate") routes.push_back(event.json_payload);
        }
        return routes;
    }

    // A second launch, run as the program runs it, on a thread of its own; the test's thread keeps
    // the first instance's loop going until it has finished.
    int second_launch(std::vector<std::string> args) {
        std::atomic<bool> made_platform = false;
        std::atomic<int> exit_code = -1;
        std::thread second([&] {
            exit_code = run(
                [&]() -> Result<std::unique_ptr<platform::Platform>> {
                    made_platform = true;
                    return fail("a second launch must not make a platform");
                },
                std::move(args), options());
        });
        platform_->loop().run_until([&] { return exit_code.load() != -1; }, kPatience);
        second.join();
        platform_->loop().run_until_idle();
        EXPECT_FALSE(made_platform.load());
        return exit_code.load();
    }

    // Calls a command from the main window's page and answers the reply as one line.
    std::string page_call(const std::string& command, const std::string& args = "{}") {
        auto call = platform_->window("main")->headless_webview().page_invoke(
            command, platform::JsonPayload{args});
        platform_->loop().run_until([&] { return call->answered(); }, kPatience);
        if (!call->answered()) return "unanswered";
        return tavro::testing::describe_reply(*call->reply());
    }

    TempDir runtime_;
    TempDir data_;
    platform_headless::HeadlessPlatform* platform_ = nullptr;
    std::optional<std::string> carried_key_;
};

TEST_F(RunTest, TheAssemblyKeepsItsOrder) {
    auto running = launch({kProgram});
    ASSERT_NE(running, nullptr);
    std::vector<std::string> names;
    for (const auto& part : running->parts()) names.push_back(part.name);
    EXPECT_EQ(names, (std::vector<std::string>{"window-state", "app-scheme", "deep-link",
                                               "notification", "device-keys"}));
}

TEST_F(RunTest, ALaunchDeepLinkIsPendingAnnouncedOnceAndShowsTheMainWindow) {
    auto running = launch({kProgram, "tavro://sheets?id=spc_Plan-1.x"});
    ASSERT_NE(running, nullptr);
    platform_->loop().run_until_idle();
    auto main = platform_->window("main");
    EXPECT_TRUE(main->visible());
    EXPECT_TRUE(main->focused());
    EXPECT_EQ(navigate_events(), std::vector<std::string>{R"("/sheets/?id=spc_Plan-1.x")"});
    auto pending = running->app()->try_state<shell::PendingRoute>();
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->take(), "/sheets/?id=spc_Plan-1.x");
}

TEST_F(RunTest, TheSetupStepSetsCloudModeUpBeforeThePageCanAsk) {
    std::vector<std::string> lines;
    ScopedDiagWriter capture([&lines](std::string_view line) { lines.emplace_back(line); });
    auto running = launch({kProgram});
    ASSERT_NE(running, nullptr);
    EXPECT_NE(running->app()->try_state<cloud::CloudService>(), nullptr);
    auto asked = platform_->window("main")->headless_webview().page_invoke(
        "get_current_mode", platform::JsonPayload{"{}"});
    platform_->loop().run_until([&] { return asked->answered(); }, kPatience);
    ASSERT_TRUE(asked->answered());
    EXPECT_EQ(tavro::testing::describe_reply(*asked->reply()), R"(ok:"\"cloud\"")");
    for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("[startup]")) << line;
}

// The setup step registers the identity client (also as the byte bridge's link) and the cache on
// disk; a session persisted before a quit is restored at the next start.
TEST_F(RunTest, ASessionPersistedBeforeAQuitIsRestoredAtTheNextStart) {
    std::vector<std::string> lines;
    ScopedDiagWriter capture([&lines](std::string_view line) { lines.emplace_back(line); });
    {
        auto running = launch({kProgram});
        ASSERT_NE(running, nullptr);
        auto app = running->app();
        EXPECT_NE(app->try_state<identity::IdentityState>(), nullptr);
        EXPECT_EQ(std::static_pointer_cast<void>(app->try_state<cloud::IdentityLink>()),
                  std::static_pointer_cast<void>(app->try_state<identity::IdentityState>()));
        auto cache = app->try_state<identity::CacheStore>();
        ASSERT_NE(cache, nullptr);
        EXPECT_FALSE(cache->in_memory());
        EXPECT_TRUE(std::filesystem::exists(data_.path() / "inc.qorv.tavro" / "cache.db"));
        auto service = app->try_state<cloud::CloudService>();
        auto client = app->runtime().block_on(service->current_client());
        ASSERT_NE(client, nullptr);
        client->jar->store(client->api_url, "sid=run-1; Secure; HttpOnly");
        EXPECT_EQ(page_call("persist_session", R"({"jwt":"jwt-run"})"), "ok:null");
        carried_key_ = platform_->memory_credentials().peek("inc.qorv.tavro", "session-store-key");
        ASSERT_TRUE(carried_key_.has_value());
        running->app()->post_to_main([app] { app->exit(0); });
        EXPECT_EQ(running->run(), 0);
    }
    auto again = launch({kProgram});
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(page_call("restore_session"), R"(ok:{"status":"ok","token":"jwt-run"})");
    auto service = again->app()->try_state<cloud::CloudService>();
    auto client = again->app()->runtime().block_on(service->current_client());
    EXPECT_EQ(cloud::cloud_cookie_header(*client), "sid=run-1");
    EXPECT_EQ(page_call("clear_session"), "ok:null");
    EXPECT_EQ(page_call("restore_session"), R"(ok:{"status":"none"})");
    for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("[cache]")) << line;
}

// The assembly hands deep-link routing the sign-in's recogniser: a sign-in return that a launch
// brings is the sign-in's, so it is not routed; with no sign-in waiting, the sign-in refuses it
// with its own warning and routing adds none.
TEST_F(RunTest, ALaunchSignInReturnGoesToTheSignIn) {
    WarningCapture warnings;
    auto running = launch({kProgram, "inc.qorv.tavro:/auth/identity?flow=" + std::string(43, 'f') +
                                         "&code=" + std::string(43, 'c')});
    ASSERT_NE(running, nullptr);
    platform_->loop().run_until_idle();
    EXPECT_TRUE(navigate_events().empty());
    ASSERT_EQ(warnings.warnings().size(), 1u);
    EXPECT_EQ(warnings.warnings()[0].target, "tavro_app::native_signin");
    EXPECT_EQ(warnings.warnings()[0].message,
              "ignored a sign-in return that is not for the pending sign-in");
    EXPECT_EQ(running->app()->try_state<shell::PendingRoute>()->take(), std::nullopt);
}

// The setup step registers the sign-in with the configured finish label and the shell's window
// call, and the road carries its commands: a return the flow takes brings the hidden main window
// back.
TEST_F(RunTest, AnAcceptedSignInReturnBringsTheMainWindowForward) {
    ScopedSignInScheme custom_scheme;
    auto running = launch({kProgram});
    ASSERT_NE(running, nullptr);
    auto state = running->app()->try_state<identity::SignInState>();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->settings().finish_label, config::kSignInFinishLabel);
    auto& page = platform_->window("main")->headless_webview();
    auto invoke = [&](const std::string& command, const std::string& args) {
        auto call = page.page_invoke(command, {args});
        platform_->loop().run_until([&] { return call->answered(); }, kPatience);
        return call->answered() &&
               std::holds_alternative<platform::InvokeSuccessJson>(*call->reply());
    };
    const std::string flow(43, 'f');
    ASSERT_TRUE(invoke("identity_sign_in_prepare", "{}"));
    ASSERT_TRUE(invoke("identity_sign_in_start",
                       R"({"answer":{"flow_id":")" + flow +
                           R"(","verification_code":"123456","handoff_url":")" +
                           std::string(config::kWebOrigin) + "/auth/identity/app#flow=" + flow +
                           "&ticket=" + std::string(43, 't') + R"("}})"));
    EXPECT_EQ(platform_->recording_opener().opened_urls().size(), 1u);
    auto main = platform_->window("main");
    main->user_close();
    ASSERT_FALSE(main->visible());

    shell::route_url(*running->app(), "inc.qorv.tavro:/auth/identity?flow=" + flow +
                                          "&code=" + std::string(43, 'c'));
    platform_->loop().run_until_idle();
    EXPECT_TRUE(main->visible());
    EXPECT_TRUE(main->focused());
    ASSERT_TRUE(invoke("identity_sign_in_finish", R"({"flow":")" + flow + R"("})"));
}

// A sign-in return carries a one-time code: once the sign-in has it, the deep-link reception no
// longer hands it to anyone who asks, whether it came with the first launch or a later one. Links
// that are routes stay for the page to read.
TEST_F(RunTest, ASignInReturnLeavesTheDeepLinkReceptionOnceTheSignInTookIt) {
    const std::string sign_in_return =
        "inc.qorv.tavro:/auth/identity?flow=" + std::string(43, 'f') +
        "&code=" + std::string(43, 'c');
    auto running = launch({kProgram, sign_in_return});
    ASSERT_NE(running, nullptr);
    platform_->loop().run_until_idle();
    EXPECT_EQ(page_call("plugin:deep-link|get_current"), "ok:null");

    EXPECT_EQ(second_launch({kProgram, "tavro://docs/"}), 0);
    EXPECT_EQ(page_call("plugin:deep-link|get_current"), R"(ok:["tavro://docs/"])");
    EXPECT_EQ(second_launch({kProgram, sign_in_return}), 0);
    EXPECT_EQ(page_call("plugin:deep-link|get_current"), "ok:null");
}

TEST_F(RunTest, ALaunchWithoutAnAcceptableDeepLinkRoutesNothing) {
    const std::vector<std::string> launches[] = {
        {kProgram},
        {kProgram, "https://tavro.im/join"},  // web links do not arrive this way here
        {kProgram, "tavro://docs/", "extra"},
        {kProgram, "not a url"},
    };
    for (const auto& args : launches) {
        auto running = launch(args);
        ASSERT_NE(running, nullptr);
        platform_->loop().run_until_idle();
        EXPECT_TRUE(navigate_events().empty()) << args.back();
        EXPECT_EQ(running->app()->try_state<shell::PendingRoute>()->take(), std::nullopt);
        EXPECT_TRUE(platform_->window("main")->visible());
    }
}

TEST_F(RunTest, TheMainWindowIsBuiltFromItsDefinition) {
    auto running = launch({kProgram});
    ASSERT_NE(running, nullptr);
    auto main = platform_->window("main");
    EXPECT_EQ(main->options().url, "app://localhost/channel/");
    EXPECT_EQ(main->title(), "Tavro");
    EXPECT_EQ(main->options().min_size, (platform::LogicalSize{960, 600}));
    EXPECT_EQ(main->headless_webview().initialization_scripts(),
              std::vector<std::string>{shell::os_name_script("linux")});
    // The page is served by the web bundle's server under the app scheme.
    auto page = main->headless_webview().page_fetch({.method = "GET", .url = main->options().url});
    platform_->loop().run_until([&] { return page->response().has_value(); }, kPatience);
    ASSERT_TRUE(page->response().has_value());
    EXPECT_EQ(page->response()->status, 200);
    // The command road answers the page, behind the permission check.
    auto call = main->headless_webview().page_invoke("take_pending_route", {"{}"});
    platform_->loop().run_until([&] { return call->answered(); }, kPatience);
    ASSERT_TRUE(call->answered());
    EXPECT_TRUE(std::holds_alternative<platform::InvokeSuccessJson>(*call->reply()));
}

TEST_F(RunTest, EveryWindowCarriesTheContextsIcon) {
    auto running = launch({kProgram});
    ASSERT_NE(running, nullptr);
    const RgbaImage& icon = running->context().window_icon;
    ASSERT_EQ(icon.width, 32u);
    EXPECT_EQ(platform_->window("main")->options().icon, icon);

    // A document window the page opens carries it too.
    auto call = platform_->window("main")->headless_webview().page_invoke(
        "open_doc_window", {R"({"page":"docs","id":"icon"})"});
    platform_->loop().run_until([&] { return call->answered(); }, kPatience);
    ASSERT_TRUE(call->answered());
    auto doc = platform_->window("doc-docs-icon");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->options().icon, icon);
}

// The assembly tells the device-key vault which application it belongs to: its entries live in
// the application's own data folder.
// A write cut short by the end of the process leaves its temporary: for the session files a sealed
// copy under a key that is still good. The next start removes every such temporary of its own
// stores, and nothing whose name our writers do not make.
TEST_F(RunTest, AStartRemovesTheTemporariesWritesCutShortLeftBehind) {
    const std::filesystem::path folder = data_.path() / "inc.qorv.tavro";
    const std::vector<std::string> ours = {
        ".session.json.4242.0.0123456789abcdef.tmp",
        ".identity-session.bin.77.5.00000000deadbeef.tmp",
        ".identity-logout-pending.bin.3.1.0123456789abcdef.tmp",
        ".session.key.9.0.0123456789abcdef.tmp",
        "..window-state.json.12.0.0123456789abcdef.tmp",
        "device-keys/.wallet.AAAAAAAAAAA.tmp",
        "device-keys/.a-b_c.1.Zz-_09AAAAA.tmp",
        "web-bundles/state.tmp",
    };
    const std::vector<std::string> theirs = {
        ".session.json.tmp",
        "session.json.4242.0.0123456789abcdef.tmp",
        ".notes.txt.1.0.0123456789abcdef.tmp",
        "notes.tmp",
        "device-keys/wallet",
        "device-keys/.wallet.tmp",
        "device-keys/.wallet.AAAA.tmp",
        "device-keys/.-wallet.AAAAAAAAAAA.tmp",
        "web-bundles/notes.tmp",
    };
    for (const auto& name : ours) tavro::testing::write_file(folder / name, "cut short");
    for (const auto& name : theirs) tavro::testing::write_file(folder / name, "kept");

    auto running = launch({kProgram});
    ASSERT_NE(running, nullptr);
    for (const auto& name : ours) EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
    for (const auto& name : theirs) {
        EXPECT_EQ(tavro::testing::read_file(folder / name), "kept") << name;
    }
}

TEST_F(RunTest, TheDeviceKeyStoreLivesInTheApplicationDataFolder) {
    auto running = launch({kProgram});
    ASSERT_NE(running, nullptr);
    auto call = platform_->window("main")->headless_webview().page_invoke(
        "dk_store_put", {R"({"name":"wallet","value":"a2V5"})"});
    platform_->loop().run_until([&] { return call->answered(); }, kPatience);
    ASSERT_TRUE(call->answered());
    EXPECT_TRUE(std::holds_alternative<platform::InvokeSuccessJson>(*call->reply()));
    EXPECT_EQ(tavro::testing::read_file(data_.path() / "inc.qorv.tavro" / "device-keys" / "wallet"),
              "key");
}

TEST_F(RunTest, ASecondLaunchRoutesItsDeepLinkAndBringsTheMainWindowForward) {
    auto running = launch({kProgram});
    ASSERT_NE(running, nullptr);
    auto main = platform_->window("main");
    main->user_close();  // hidden, not destroyed
    main->user_minimize();
    ASSERT_FALSE(main->visible());
    platform_->log().clear();

    EXPECT_EQ(second_launch({kProgram, "tavro://docs/"}), 0);

    EXPECT_EQ(navigate_events(), std::vector<std::string>{R"("/docs/")"});
    EXPECT_EQ(running->app()->try_state<shell::PendingRoute>()->take(), "/docs/");
    EXPECT_TRUE(main->visible());
    EXPECT_FALSE(main->minimized());
    EXPECT_TRUE(main->focused());
    // Restored, shown, focused, in that order (routing does it, then the second-instance handling
    // again); gaining the focus then ends any attention request.
    auto actions = platform_->log().actions_for("window:main");
    ASSERT_GE(actions.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(actions.begin(), actions.begin() + 3),
              (std::vector<std::string>{"unminimize", "show", "set_focus"}));
}

TEST_F(RunTest, ASecondLaunchWithoutOneUrlOnlyBringsTheMainWindowForward) {
    auto running = launch({kProgram});
    ASSERT_NE(running, nullptr);
    auto main = platform_->window("main");
    const std::vector<std::string> launches[] = {
        {kProgram},
        {kProgram, "tavro://docs/", "tavro://sheets/"},
        {kProgram, "--help"},
        {kProgram, "mailto:someone@example.com"},
    };
    for (const auto& args : launches) {
        ASSERT_TRUE(main->hide().has_value());
        EXPECT_EQ(second_launch(args), 0);
        EXPECT_TRUE(main->visible()) << args.back();
        EXPECT_TRUE(main->focused()) << args.back();
    }
    EXPECT_TRUE(navigate_events().empty());
    EXPECT_EQ(running->app()->try_state<shell::PendingRoute>()->take(), std::nullopt);
}

TEST_F(RunTest, TheWindowStateSurvivesAQuitAndANewStart) {
    const platform::WindowGeometry moved{120, 80, 1400, 900, true};
    {
        auto running = launch({kProgram});
        ASSERT_NE(running, nullptr);
        auto main = platform_->window("main");
        ASSERT_TRUE(main->set_geometry(moved).has_value());
        main->user_close();  // visibility is not kept: the next start shows it anyway
        running->app()->post_to_main([app = running->app()] { app->exit(0); });
        EXPECT_EQ(running->run(), 0);
    }
    EXPECT_TRUE(
        std::filesystem::exists(data_.path() / "inc.qorv.tavro" / shell::kWindowStateFileName));

    auto again = launch({kProgram});
    ASSERT_NE(again, nullptr);
    auto main = platform_->window("main");
    EXPECT_EQ(main->geometry().value(), moved);
    EXPECT_TRUE(main->visible());
}

TEST_F(RunTest, SigtermQuitsThroughTheLoopAndSavesEveryOpenWindowsState) {
    const platform::WindowGeometry main_place{30, 40, 1300, 820, false};
    const platform::WindowGeometry doc_place{500, 60, 900, 700, true};
    {
        auto running = launch({kProgram});
        ASSERT_NE(running, nullptr);
        platform_->window("main")->user_move(main_place);
        auto opened = platform_->window("main")->headless_webview().page_invoke(
            "open_doc_window", {R"({"page":"docs","id":"kept"})"});
        ASSERT_TRUE(opened->answered());
        platform_->window("doc-docs-kept")->user_move(doc_place);
        // The signal's road: the watcher posts the quit, the loop ends with 0, the state is saved.
        std::raise(SIGTERM);
        EXPECT_EQ(running->run(), 0);
    }
    auto saved =
        shell::WindowStates::load(data_.path() / "inc.qorv.tavro" / shell::kWindowStateFileName);
    EXPECT_EQ(saved->saved("main"), main_place);
    EXPECT_EQ(saved->saved("doc-docs-kept"), doc_place);

    auto again = launch({kProgram});
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(platform_->window("main")->geometry().value(), main_place);
}

// A restart (web_bundle_apply with a bundle pending) starts the installed program again with the
// arguments of this launch before this one ends, and the page hears nothing.
TEST_F(RunTest, ARestartStartsTheProgramAgainBeforeThisOneEnds) {
    const auto heard = data_.path() / "started-with";
    const auto program = data_.path() / "program.sh";
    tavro::testing::write_file(program, "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + heard.string() +
                                            ".tmp\" && mv \"" + heard.string() + ".tmp\" \"" +
                                            heard.string() + "\"\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    RunOptions opts = options();
    opts.executable = program;
    auto running = launch({kProgram, "--flag", "two words"}, opts);
    ASSERT_NE(running, nullptr);
    tavro::testing::write_file(data_.path() / "inc.qorv.tavro" / "web-bundles" / "pending",
                               "2026.11.18-1");
    auto call = platform_->window("main")->headless_webview().page_invoke(
        "web_bundle_apply", platform::JsonPayload{"{}"});
    platform_->loop().run_until([&] { return platform_->loop().exit_code().has_value(); }, 20s);
    EXPECT_EQ(platform_->loop().exit_code(), 0);
    EXPECT_TRUE(running->app()->restart_requested());
    running->finish();
    EXPECT_FALSE(call->answered());
    // The started program tells what it was given; the wait is a safety net only.
    for (int i = 0; i < 600 && !std::filesystem::exists(heard); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(tavro::testing::read_file(heard), "--flag|two words|");
}

// The work still running when a restart ends the loop (an unpack with its flushes, the deletion of
// a large folder) may take longer than any launch waits for the running instance: the restarted
// program waits for this one to end, however long that takes, then becomes the instance and serves
// the page. Here the restarted program waits no time at all for an instance that is not its
// starter, and this one's last job ends only once that program has begun to wait.
TEST_F(RunTest, ARestartOutlastingTheLaunchWaitEndsWithTheNewProgramServingThePage) {
    const auto told = data_.path() / "restarted.log";
    const tavro::testing::ScopedEnv runtime_dir("RESTART_TEST_RUNTIME_DIR",
                                                runtime_.path().string());
    const tavro::testing::ScopedEnv data_dir("RESTART_TEST_DATA_DIR", data_.path().string());
    const tavro::testing::ScopedEnv log("RESTART_TEST_LOG", told.string());
    RunOptions opts = options();
    opts.executable = RESTART_PROGRAM;
    auto running = launch({kProgram}, opts);
    ASSERT_NE(running, nullptr);

    // The restarted program opens the lock file when it begins to wait for the instance.
    const auto paths =
        platform_linux::instance_paths("inc.qorv.tavro", runtime_.path().string(), ::geteuid());
    ASSERT_TRUE(paths.has_value()) << paths.error();
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, paths->lock.c_str(), IN_OPEN), 0);
    std::atomic<bool> job_running = false;
    ASSERT_TRUE(running->app()->runtime().blocking_pool().submit([watch, &job_running] {
        job_running = true;
        pollfd entry{watch, POLLIN, 0};
        (void)::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
    }));
    platform_->loop().run_until([&] { return job_running.load(); }, kPatience);
    ASSERT_TRUE(job_running.load());

    tavro::testing::write_file(data_.path() / "inc.qorv.tavro" / "web-bundles" / "pending",
                               "2026.11.18-1");
    auto call = platform_->window("main")->headless_webview().page_invoke(
        "web_bundle_apply", platform::JsonPayload{"{}"});
    platform_->loop().run_until([&] { return platform_->loop().exit_code().has_value(); },
                                kPatience);
    ASSERT_TRUE(running->app()->restart_requested());
    running->finish();  // waits for the job, then lets the lock go
    ::close(watch);
    // The restarted program tells how it ended; the wait is a safety net only.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (tavro::testing::read_file(told).find("ended") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(tavro::testing::read_file(told), "served 200\nended 0\n");
    EXPECT_FALSE(call->answered());
}

// A restart that cannot start the program ends nothing: the page hears why, and this program goes
// on as the instance, taking later launches.
TEST_F(RunTest, ARestartThatCannotStartTheProgramKeepsThisOneRunning) {
    RunOptions opts = options();
    const auto missing = data_.path() / "no-such-program";
    opts.executable = missing;
    auto running = launch({kProgram}, opts);
    ASSERT_NE(running, nullptr);
    tavro::testing::write_file(data_.path() / "inc.qorv.tavro" / "web-bundles" / "pending",
                               "2026.11.18-1");
    EXPECT_EQ(page_call("web_bundle_apply"),
              "error:\"start " + missing.string() + ": No such file or directory\"");
    EXPECT_FALSE(platform_->loop().exit_code().has_value());
    EXPECT_FALSE(running->app()->restart_requested());
    ASSERT_TRUE(platform_->window("main")->hide().has_value());
    EXPECT_EQ(second_launch({kProgram}), 0);
    EXPECT_TRUE(platform_->window("main")->visible());
}

// The program begins to end, for a quit or a restart, while a blocking job runs (an unpack, the
// deletion of a large folder): its windows and its tray icon leave the desktop at once, and only
// the job is waited for, out of sight. The job itself waits for them to go.
TEST_F(RunTest, AnEndingProgramsWindowsAndTrayGoBeforeItsLastJobsEnd) {
    for (const std::string how : {"quit", "restart"}) {
        SCOPED_TRACE(how);
        RunOptions opts = options();
        // What the restart starts: a program that ends at once.
        opts.executable = "/bin/true";
        auto running = launch({kProgram}, opts);
        ASSERT_NE(running, nullptr);
        platform_->window("main")->user_move({10, 20, 1100, 700, false});
        auto& log = platform_->log();
        ASSERT_EQ(log.count("tray:main", "create"), 1u);
        std::atomic<bool> job_running = false;
        std::atomic<bool> window_gone = false;
        std::atomic<bool> tray_gone = false;
        ASSERT_TRUE(running->app()->runtime().blocking_pool().submit([&] {
            job_running = true;
            window_gone = log.wait_for("window:main", "destroyed", kPatience);
            tray_gone = log.wait_for("tray:main", "remove", kPatience);
        }));
        platform_->loop().run_until([&] { return job_running.load(); }, kPatience);
        ASSERT_TRUE(job_running.load());

        if (how == "quit") {
            running->app()->post_to_main([app = running->app()] { shell::request_quit(*app); });
        } else {
            tavro::testing::write_file(data_.path() / "inc.qorv.tavro" / "web-bundles" / "pending",
                                       "2026.11.18-1");
            (void)platform_->window("main")->headless_webview().page_invoke(
                "web_bundle_apply", platform::JsonPayload{"{}"});
        }
        EXPECT_EQ(running->run(), 0);
        EXPECT_TRUE(window_gone.load()) << "the window stayed while the job ran";
        EXPECT_TRUE(tray_gone.load()) << "the tray icon stayed while the job ran";
        // The window's state was saved before it went.
        auto saved = shell::WindowStates::load(data_.path() / "inc.qorv.tavro" /
                                               shell::kWindowStateFileName);
        EXPECT_EQ(saved->saved("main"), (platform::WindowGeometry{10, 20, 1100, 700, false}));
        std::filesystem::remove(data_.path() / "inc.qorv.tavro" / "web-bundles" / "pending");
    }
}

// A launch from the menu while the program ends with a blocking job still running: the program
// answers "try again" for as long as the job runs, longer than the launch waits for an answer, and
// the launch waits for it to end, then becomes the instance with its link. The launch is the test
// program (restart_program.cpp) under strace, which shows each answer it reads (and is its parent,
// so the ending program is not). It waits 1 s of its own and pauses 50 ms between calls: the job
// ends once it has been told to try again more times than fit in that second.
TEST_F(RunTest, ALaunchMeetingAnEndingProgramWaitsForItAndKeepsItsLink) {
    constexpr int kWaitMs = 1000;
    constexpr int kRetries = kWaitMs / 50 + 2;
    const auto told = data_.path() / "launch.log";
    const auto trace = data_.path() / "launch.trace";
    const tavro::testing::ScopedEnv runtime_dir("RESTART_TEST_RUNTIME_DIR",
                                                runtime_.path().string());
    const tavro::testing::ScopedEnv data_dir("RESTART_TEST_DATA_DIR", data_.path().string());
    const tavro::testing::ScopedEnv log("RESTART_TEST_LOG", told.string());
    const tavro::testing::ScopedEnv wait("RESTART_TEST_WAIT_MS", std::to_string(kWaitMs));
    // The leak checker stops the world through ptrace, which a traced program cannot do.
    const tavro::testing::ScopedEnv sanitizer("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");
    auto running = launch({kProgram});
    ASSERT_NE(running, nullptr);

    // The job ends once the launch has read the answer byte 0x15 ("try again") that many times,
    // or has ended.
    tavro::testing::write_file(trace, "");
    tavro::testing::write_file(told, "");
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, trace.c_str(), IN_MODIFY), 0);
    ASSERT_GE(::inotify_add_watch(watch, told.c_str(), IN_MODIFY), 0);
    std::atomic<bool> job_running = false;
    std::atomic<int> retries = 0;
    ASSERT_TRUE(running->app()->runtime().blocking_pool().submit([&, watch] {
        job_running = true;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (retries < kRetries && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{watch, POLLIN, 0};
            if (::poll(&entry, 1, 1000) > 0) {
                char events[4096];
                (void)!::read(watch, events, sizeof(events));
            }
            const std::string lines = tavro::testing::read_file(trace);
            int seen = 0;
            for (std::size_t at = 0; (at = lines.find("\"\\x15\"", at)) != std::string::npos;
                 ++at) {
                ++seen;
            }
            retries = seen;
            if (tavro::testing::read_file(told).find("ended") != std::string::npos) break;
        }
    }));
    platform_->loop().run_until([&] { return job_running.load(); }, kPatience);
    ASSERT_TRUE(job_running.load());

    running->app()->post_to_main([app = running->app()] { shell::request_quit(*app); });
    platform_->loop().run_until([&] { return platform_->loop().exit_code().has_value(); },
                                kPatience);
    ASSERT_EQ(platform_->loop().exit_code(), 0);
    const auto output = data_.path() / "launch.out";
    const pid_t launcher =
        tavro::testing::spawn_program({"strace", "-f", "-qq", "-xx", "-e", "trace=recvfrom", "-o",
                                       trace.string(), RESTART_PROGRAM, "tavro://sheets?id=menu"},
                                      output);
    ASSERT_GT(launcher, 0);
    running->finish();  // waits for the job, then lets the lock go
    ::close(watch);
    EXPECT_GE(retries.load(), kRetries) << tavro::testing::read_file(told);
    EXPECT_EQ(tavro::testing::wait_for_program(launcher, kPatience), 0)
        << tavro::testing::read_file(told);
    EXPECT_EQ(tavro::testing::read_file(told),
              "served 200\nlink tavro://sheets?id=menu\nended 0\n");
    // A launch from the menu shows nothing while it waits; its standard error says why, once.
    const std::string notice = "[startup] Tavro is still ending (process " +
                               std::to_string(::getpid()) + "): this launch waits for it to end\n";
    const std::string said = tavro::testing::read_file(output);
    EXPECT_NE(said.find(notice), std::string::npos) << said;
    EXPECT_EQ(said.find(notice), said.rfind(notice)) << said;
}

// The program is held up (stopped, or its window thread busy) while a launch waits for it: the
// launch gives up and tells its user so. When the program goes on it does not act on that launch
// any more, so its link does not open behind the user's back; the next launch is acted on as
// always (the listener serves launches in turn, so that one was settled before).
TEST_F(RunTest, ALaunchThatGaveUpIsNotActedOnWhenTheProgramGoesOn) {
    auto running = launch({kProgram});
    ASSERT_NE(running, nullptr);
    platform_->loop().run_until_idle();
    ASSERT_TRUE(platform_->window("main")->hide().has_value());

    // Nothing of the program's loop runs while this launch waits.
    RunOptions short_wait = options();
    short_wait.hand_over_wait = 500ms;
    EXPECT_EQ(run(
                  []() -> Result<std::unique_ptr<platform::Platform>> {
                      return fail("a second launch must not make a platform");
                  },
                  {kProgram, "tavro://sheets/"}, short_wait),
              kFatalExitCode);

    EXPECT_EQ(second_launch({kProgram, "tavro://docs/"}), 0);
    EXPECT_EQ(navigate_events(), std::vector<std::string>{R"("/docs/")"});
    EXPECT_TRUE(platform_->window("main")->visible());
}

// The program ends (a quit, a restart) while one of its jobs never returns. Once its windows are
// gone and its state is saved it gives its jobs the stated wait, then ends anyway, and a launch
// made meanwhile becomes the next program with its link. The ending program (restart_program.cpp)
// tells when its window has gone and its job is stuck; only then is the launch made (it meets the
// ending program, or comes once it has ended: it reaches the next program either way).
TEST_F(RunTest, AnEndingProgramWhoseJobNeverReturnsEndsAfterItsWaitAndTheLaunchGoesOn) {
    const auto ending_told = data_.path() / "ending.log";
    const auto launch_told = data_.path() / "launch.log";
    const auto ending_output = data_.path() / "ending.out";
    const auto launch_output = data_.path() / "launch.out";
    const tavro::testing::ScopedEnv runtime_dir("RESTART_TEST_RUNTIME_DIR",
                                                runtime_.path().string());
    const tavro::testing::ScopedEnv data_dir("RESTART_TEST_DATA_DIR", data_.path().string());
    pid_t ending = -1;
    {
        const tavro::testing::ScopedEnv log("RESTART_TEST_LOG", ending_told.string());
        const tavro::testing::ScopedEnv stuck("RESTART_TEST_STUCK_JOB", "1");
        const tavro::testing::ScopedEnv wait("RESTART_TEST_ENDING_WAIT_MS", "500");
        ending = tavro::testing::spawn_program({RESTART_PROGRAM}, ending_output);
    }
    ASSERT_GT(ending, 0);
    // A guard against a hang, not a measure.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (tavro::testing::read_file(ending_told).find("stuck") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    pid_t launcher = -1;
    {
        const tavro::testing::ScopedEnv log("RESTART_TEST_LOG", launch_told.string());
        // Its own wait for the running instance is no shorter than a launch's.
        const tavro::testing::ScopedEnv wait("RESTART_TEST_WAIT_MS", "30000");
        launcher = tavro::testing::spawn_program({RESTART_PROGRAM, "tavro://sheets?id=menu"},
                                                 launch_output);
    }
    ASSERT_GT(launcher, 0);

    EXPECT_EQ(tavro::testing::wait_for_program(ending, kPatience), 0)
        << tavro::testing::read_file(ending_output);
    EXPECT_EQ(tavro::testing::wait_for_program(launcher, kPatience), 0)
        << tavro::testing::read_file(launch_output);
    EXPECT_EQ(tavro::testing::read_file(ending_told), "served 200\nstuck\n");
    EXPECT_NE(tavro::testing::read_file(ending_output)
                  .find("[shell] the program ends without the jobs still running 500 ms after its "
                        "windows closed\n"),
              std::string::npos)
        << tavro::testing::read_file(ending_output);
    EXPECT_EQ(tavro::testing::read_file(launch_told),
              "served 200\nlink tavro://sheets?id=menu\nended 0\n");
}

// The ending program's deadline ends it whatever holds its last moments: a job stopped inside the
// allocator's lock (every allocation of the program waits on it for ever: the restart program
// plays that lock), or a standard error that is a full pipe nobody drains. Either way the program
// ends with its exit code once its wait has passed; its line goes out where standard error takes
// it.
TEST_F(RunTest, TheEndingDeadlineEndsTheProgramWhateverHoldsItsLastMoments) {
    enum class Hold { Allocator, FullStandardError };
    for (const Hold hold : {Hold::Allocator, Hold::FullStandardError}) {
        const bool allocator = hold == Hold::Allocator;
        SCOPED_TRACE(allocator ? "a job holds the allocator's lock"
                               : "standard error is a full pipe");
        const auto told = data_.path() / (allocator ? "allocator.log" : "pipe.log");
        const auto output = data_.path() / (allocator ? "allocator.out" : "pipe.out");
        const tavro::testing::ScopedEnv runtime_dir("RESTART_TEST_RUNTIME_DIR",
                                                    runtime_.path().string());
        const tavro::testing::ScopedEnv data_dir("RESTART_TEST_DATA_DIR", data_.path().string());
        const tavro::testing::ScopedEnv log("RESTART_TEST_LOG", told.string());
        const tavro::testing::ScopedEnv stuck("RESTART_TEST_STUCK_JOB",
                                              allocator ? "allocator" : "full-stderr");
        const tavro::testing::ScopedEnv wait("RESTART_TEST_ENDING_WAIT_MS", "500");
        // Standard error: a file, or a pipe whose reading end the test holds and never reads (the
        // program's stuck job fills it).
        int pipe_ends[2] = {-1, -1};
        if (!allocator) {
            ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
        }
        const pid_t ending = tavro::testing::spawn_program({RESTART_PROGRAM}, output, pipe_ends[1]);
        ASSERT_GT(ending, 0);
        // Its patience is a guard against a hang, not a measure.
        EXPECT_EQ(tavro::testing::wait_for_program(ending, kPatience), 0)
            << tavro::testing::read_file(output);
        if (!allocator) {
            ::close(pipe_ends[0]);
            ::close(pipe_ends[1]);
        }
        EXPECT_EQ(tavro::testing::read_file(told), "served 200\nstuck\n");
        if (allocator) {
            EXPECT_NE(tavro::testing::read_file(output).find(
                          "[shell] the program ends without the jobs still running 500 ms after "
                          "its windows closed\n"),
                      std::string::npos)
                << tavro::testing::read_file(output);
        }
    }
}

TEST_F(RunTest, ASecondLaunchHandsOverItsActivationToken) {
    auto running = launch({kProgram});
    ASSERT_NE(running, nullptr);
    ASSERT_TRUE(platform_->window("main")->hide().has_value());
    platform_->log().clear();
    struct Row {
        const char* variable;
        std::string token;
        std::string used;  // what the window is given
    };
    const Row rows[] = {
        {"XDG_ACTIVATION_TOKEN", "wayland-token-1", "wayland-token-1"},
        {"DESKTOP_STARTUP_ID", "gio-launch-77_TIME123456", "gio-launch-77_TIME123456"},
        {"DESKTOP_STARTUP_ID", "has space", ""},
        {"DESKTOP_STARTUP_ID", std::string(513, 't'), ""},
    };
    for (const auto& row : rows) {
        ::setenv(row.variable, row.token.c_str(), 1);
        EXPECT_EQ(second_launch({kProgram}), 0);
        ::unsetenv(row.variable);
        std::vector<platform_headless::Operation> given;
        for (const auto& entry : platform_->log().entries_for("window:main")) {
            if (entry.action == "set_activation_token" || entry.action == "set_focus") {
                given.push_back(entry);
            }
        }
        std::vector<platform_headless::Operation> expected;
        if (!row.used.empty()) {
            expected.push_back({"window:main", "set_activation_token", row.used});
        }
        expected.push_back({"window:main", "set_focus", row.used});
        EXPECT_EQ(given, expected) << row.variable;
        platform_->log().clear();
    }
}

TEST_F(RunTest, FrameworkCommandsPassThePermissionCheckAndNeverTheDispatcher) {
    auto running = launch({kProgram, "tavro://docs?id=abc"});
    ASSERT_NE(running, nullptr);
    auto& page = platform_->window("main")->headless_webview();
    const auto answer = [&](const std::string& command, const std::string& args = "{}") {
        auto record = page.page_invoke(command, {args});
        platform_->loop().run_until([&] { return record->answered(); }, kPatience);
        return record->answered() ? tavro::testing::describe_reply(*record->reply()) : "unanswered";
    };
    EXPECT_EQ(answer("plugin:app|name"), R"(ok:"Tavro")");
    EXPECT_EQ(answer("plugin:app|version"), R"(ok:"0.1.13")");
    EXPECT_EQ(answer("plugin:deep-link|get_current"), R"(ok:["tavro://docs?id=abc"])");
    // Granted but not served here: one clear answer.
    EXPECT_EQ(answer("plugin:image|new"),
              R"(error:"plugin:image|new: not supported on this platform")");
    // Not granted to the main window: refused before anything looks at the name.
    EXPECT_EQ(answer("plugin:window|close"),
              R"(error:"Command plugin:window|close not allowed by ACL")");
    EXPECT_EQ(answer("plugin:dialog|save"),
              R"(error:"Command plugin:dialog|save not allowed by ACL")");

    // Every plugin name granted to "main" is either served or says it is not supported.
    const auto commands = framework_commands(running->context().config);
    for (const auto& [key, grants] : running->context().authority.allowed_commands()) {
        if (!key.starts_with("plugin:")) continue;
        const bool main_may = config::check_call(running->context().authority, key, "main", "main",
                                                 "app://localhost/channel/")
                                  .has_value();
        if (!main_may || commands->serves(key)) continue;
        EXPECT_EQ(answer(key), "error:\"" + key + ": not supported on this platform\"");
    }
}

TEST_F(RunTest, AWindowStateThatCannotBeSavedAtExitSaysSo) {
    std::vector<std::string> lines;
    ScopedDiagWriter capture([&lines](std::string_view line) { lines.emplace_back(line); });
    auto running = launch({kProgram});
    ASSERT_NE(running, nullptr);
    // A folder where the file belongs: the save at exit fails.
    std::filesystem::create_directories(data_.path() / "inc.qorv.tavro" /
                                        shell::kWindowStateFileName);
    running->app()->post_to_main([app = running->app()] { app->exit(0); });
    EXPECT_EQ(running->run(), 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[window-state] could not save the window state: "))
        << lines[0];
}

TEST_F(RunTest, ACorruptWindowStateFileDoesNotStopStartUp) {
    tavro::testing::write_file(data_.path() / "inc.qorv.tavro" / shell::kWindowStateFileName,
                               "{\"ver");
    auto running = launch({kProgram});
    ASSERT_NE(running, nullptr);
    auto main = platform_->window("main");
    EXPECT_EQ(main->geometry().value(), (platform::WindowGeometry{0, 0, 1280, 800, false}));
}

config::ContextBuilder context_without_main_window() {
    return []() -> Result<config::ApplicationContext> {
        auto context = TAVRO_TRY(config::generated_context());
        context.config.windows.clear();
        return context;
    };
}

TEST_F(RunTest, ASetupStepWithoutAMainWindowStopsBeforeAnyWindowExists) {
    RunOptions opts = options();
    opts.context_builder = context_without_main_window();
    auto built = AssembledApp::build(headless_factory(), {kProgram}, std::move(opts));
    ASSERT_TRUE(built.has_value());
    auto ready = (*built)->setup();
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error(), "tavro.conf.json has no window labelled `main`");
    EXPECT_TRUE(platform_->window_manager().all().empty());
    // The states of the earlier steps stay registered.
    EXPECT_NE((*built)->app()->try_state<shell::PendingRoute>(), nullptr);
}

using RunDeathTest = RunTest;

TEST_F(RunDeathTest, ASetupFailureEndsTheProgramWith101AndItsMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RunOptions opts = options();
    opts.context_builder = context_without_main_window();
    EXPECT_EXIT(std::exit(run(headless_factory(), {kProgram}, std::move(opts))),
                ::testing::ExitedWithCode(101),
                "^Failed to setup app: error encountered during setup hook: tavro.conf.json has "
                "no window labelled `main`\n$");
}

TEST_F(RunDeathTest, BuildAndContextFailuresEndTheProgramWith101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(run(
                    []() -> Result<std::unique_ptr<platform::Platform>> {
                        return fail("cannot open display");
                    },
                    {kProgram}, options())),
                ::testing::ExitedWithCode(101),
                "^error while building tavro app: cannot open display\n$");

    RunOptions broken = options();
    broken.context_builder = []() -> Result<config::ApplicationContext> {
        return fail("bad file");
    };
    EXPECT_EXIT(std::exit(run(headless_factory(), {kProgram}, std::move(broken))),
                ::testing::ExitedWithCode(101), "failed during creation: bad file");
}

}  // namespace
}  // namespace tavro::app
