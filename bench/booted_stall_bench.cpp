// How long the main thread is held by web_bundle_booted while the boot watchdog, on a thread of its
// own, holds the store's gate across its flushes (a strike, then the rollback it causes). Measured,
// never asserted. The disk is made slow from outside, one delay per fsync:
//
//   ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e trace=fsync
//       -e inject=fsync:delay_enter=500000 ./bench_booted_stall
//
// (one command line; the leak checker stops the world through ptrace, which a traced program
// cannot do).
//
// It prints the time the page's call kept the main thread (its dispatch, as the GTK thread runs
// it), the time until the answer came, and the answer.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "app/dispatch.h"
#include "platform/headless/headless_platform.h"
#include "web_bundle/bundle_store.h"
#include "web_bundle/probation.h"
#include "web_bundle/web_bundle.h"

namespace {

using namespace tavro;
using Clock = std::chrono::steady_clock;

void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

double milliseconds(Clock::duration elapsed) {
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

}  // namespace

int main() {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("tavro-booted-stall-" + std::to_string(static_cast<long>(::getpid())));
    const auto root = folder / "web-bundles";
    // A bundle on probation with one strike: the watchdog's next step writes the second and rolls
    // it back, with a flush for every file it writes.
    write(root / "2026.11.18-1" / "index.html", "<p>B</p>");
    write(root / "2026.11.19-1" / "index.html", "<p>C</p>");
    write(root / "current", "2026.11.19-1");
    write(root / "previous", "2026.11.18-1");
    write(root / "probation", "2026.11.19-1");
    write(root / "strikes", "1");

    auto headless = platform_headless::make_headless_app();
    AppHandle app = headless.app;
    auto bundle = std::make_shared<web_bundle::WebBundle>(web_bundle::WebBundlePaths{.root = root},
                                                          update_source::UpdateSource{});
    app->manage(bundle);
    app->set_command_handler(make_command_handler(app, app::product_router()));
    (void)app->create_window({.label = "main", .title = "Tavro", .url = "app://localhost/"});
    // Its threads are started before the clock runs, as a running program has them.
    (void)app->runtime();

    std::atomic<bool> watching = false;
    std::thread watchdog([&] {
        watching = true;
        (void)web_bundle::check_boot_probation(bundle->paths, bundle->store_gate);
    });
    while (!watching) std::this_thread::yield();
    // Into its first flush (a fifth of one delay of the run above).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto asked = Clock::now();
    auto call = headless.platform->window("main")->headless_webview().page_invoke(
        "web_bundle_booted", platform::JsonPayload{"{}"});
    const auto dispatched = Clock::now();
    headless.platform->loop().run_until([&] { return call->answered(); }, std::chrono::minutes(5));
    const auto answered = Clock::now();
    watchdog.join();

    std::printf("main thread held by the call: %.1f ms\n", milliseconds(dispatched - asked));
    std::printf("answer after: %.1f ms (%s)\n", milliseconds(answered - asked),
                call->answered() ? "answered" : "unanswered");
    app->shutdown();
    std::filesystem::remove_all(folder);
    return 0;
}
