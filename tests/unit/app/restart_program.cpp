// The program a restart starts, for run_test.cpp: the real assembly on the headless platform, with
// the single-instance folder and the application data folder the test gives it.
//
//   environment: RESTART_TEST_RUNTIME_DIR (the lock's folder), RESTART_TEST_DATA_DIR (the base of
//   the application data folder), RESTART_TEST_LOG (the file it tells what happened),
//   RESTART_TEST_WAIT_MS (optional: how long it waits for a running instance; 0 when absent),
//   RESTART_TEST_ENDING_WAIT_MS (optional: how long it waits for its jobs when it ends),
//   RESTART_TEST_STUCK_JOB (optional: when set, a job of it never returns)
//
// By default it waits no time for a running instance to take its launch or end (only the instance
// that started it may keep it waiting), so a launch that is not taken at once fails. Once it is the instance, it
// fetches its main window's page and writes "served {status}" and a line "link {url}" for each deep
// link it holds (its own launch's, or one handed to it), then quits; at the end it writes
// "ended {exit code}" and exits with that code. With a stuck job, the job writes "stuck" once the
// main window has gone as the program ends, and never returns.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/run.h"
#include "platform/headless/headless_platform.h"
#include "shell/deep_link_reception.h"

namespace {

using namespace tavro;
using namespace std::chrono_literals;

// A guard against a hang, not a measure.
constexpr auto kPatience = 60s;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

void tell(const std::string& line) {
    std::ofstream(environment("RESTART_TEST_LOG"), std::ios::app) << line << "\n";
}

int ended(int exit_code) {
    tell("ended " + std::to_string(exit_code));
    return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
    platform_headless::HeadlessPlatform* platform = nullptr;
    app::PlatformFactory factory = [&platform]() -> Result<std::unique_ptr<platform::Platform>> {
        auto made = std::make_unique<platform_headless::HeadlessPlatform>(
            platform_headless::HeadlessOptions{
                .app_data_base = environment("RESTART_TEST_DATA_DIR"), .downloads = std::nullopt});
        platform = made.get();
        return std::unique_ptr<platform::Platform>(std::move(made));
    };
    app::RunOptions options;
    options.runtime_dir = environment("RESTART_TEST_RUNTIME_DIR");
    const std::string wait = environment("RESTART_TEST_WAIT_MS");
    options.hand_over_wait = std::chrono::milliseconds(wait.empty() ? 0 : std::stol(wait));
    if (const std::string ending_wait = environment("RESTART_TEST_ENDING_WAIT_MS");
        !ending_wait.empty()) {
        options.ending_jobs_wait = std::chrono::milliseconds(std::stol(ending_wait));
    }
    auto built = app::AssembledApp::build(std::move(factory),
                                          std::vector<std::string>(argv, argv + argc), options);
    if (!built) return ended(built.error().exit_code);
    auto& running = **built;
    running.start();
    platform->loop().run_until([&] { return platform->window("main") != nullptr; }, kPatience);
    if (auto main = platform->window("main")) {
        auto page =
            main->headless_webview().page_fetch({.method = "GET", .url = main->options().url});
        platform->loop().run_until([&] { return page->response().has_value(); }, kPatience);
        tell("served " +
             (page->response() ? std::to_string(page->response()->status) : std::string("none")));
    } else {
        tell("no main window");
    }
    if (auto reception = running.app()->try_state<shell::DeepLinkReception>()) {
        for (const Url& url : reception->current()) tell("link " + std::string(url.href()));
    }
    if (!environment("RESTART_TEST_STUCK_JOB").empty()) {
        (void)running.app()->runtime().blocking_pool().submit([platform] {
            if (!platform->log().wait_for("window:main", "destroyed", kPatience)) return;
            tell("stuck");
            while (true) ::pause();
        });
    }
    running.app()->post_to_main([app = running.app()] { app->exit(0); });
    return ended(running.run());
}
