// The program a restart starts, for run_test.cpp: the real assembly on the headless platform, with
// the single-instance folder and the application data folder the test gives it.
//
//   environment: RESTART_TEST_RUNTIME_DIR (the lock's folder), RESTART_TEST_DATA_DIR (the base of
//   the application data folder), RESTART_TEST_LOG (the file it tells what happened),
//   RESTART_TEST_WAIT_MS (optional: how long it waits for a running instance; 0 when absent),
//   RESTART_TEST_ENDING_WAIT_MS (optional: how long it waits for its jobs when it ends),
//   RESTART_TEST_STUCK_JOB (optional: when set, a job of it never returns; "allocator": the job
//   holds the allocator's lock meanwhile, so that every allocation of the program waits for ever;
//   "full-stderr": the job fills standard error, a pipe no one reads, to its last byte first)
//
// By default it waits no time for a running instance to take its launch or end (only the instance
// that started it may keep it waiting), so a launch that is not taken at once fails. Once it is the
// instance, it fetches its main window's page and writes "served {status}" and a line "link {url}"
// for each deep link it holds (its own launch's, or one handed to it), then quits; at the end it
// writes "ended {exit code}" and exits with that code. With a stuck job, the job writes "stuck"
// once the main window has gone as the program ends, and never returns. A job stuck in the
// allocator or behind a full standard error waits until the ending program's deadline is there (its
// thread, by its name), then holds the lock or fills standard error and writes "stuck".
//
// The allocator's lock is played by this file: it replaces the global allocation functions (over
// malloc and free), and each waits on the lock while a stuck job holds it.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/run.h"
#include "platform/headless/headless_platform.h"
#include "shell/deep_link_reception.h"
#include "support/replaced_allocation.h"

namespace {

// The allocator's lock, as a job stopped inside the allocator holds it.
constinit std::mutex allocator_lock;
std::atomic<bool> allocator_held{false};

}  // namespace

// The replaced allocation functions (support/replaced_allocation.cpp) come here.
void* tavro::testing::replaced_allocate(std::size_t size, std::size_t alignment) noexcept {
    if (allocator_held.load(std::memory_order_acquire)) {
        const std::lock_guard wait_for_it(allocator_lock);
    }
    return system_block(size, alignment);
}

void tavro::testing::replaced_release(void* block) noexcept {
    if (allocator_held.load(std::memory_order_acquire)) {
        const std::lock_guard wait_for_it(allocator_lock);
    }
    std::free(block);
}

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

// Whether a thread of this process goes by `name`.
bool has_thread(std::string_view name) {
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
        std::ifstream comm(task.path() / "comm");
        std::string found;
        if (std::getline(comm, found) && found == name) return true;
    }
    return false;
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
    // A stuck job must be running before the program ends: one still queued when the pool shuts
    // down is dropped, and the program would end without it. (Here, so that it outlives the job's
    // count-down.)
    std::latch running_job(1);
    if (const std::string stuck = environment("RESTART_TEST_STUCK_JOB"); !stuck.empty()) {
        (void)running.app()->runtime().blocking_pool().submit([platform, stuck, &running_job] {
            running_job.count_down();
            if (!platform->log().wait_for("window:main", "destroyed", kPatience)) return;
            const bool in_allocator = stuck == "allocator";
            const bool full_stderr = stuck == "full-stderr";
            if (in_allocator || full_stderr) {
                // A guard against a hang, not a measure.
                const auto end = std::chrono::steady_clock::now() + kPatience;
                while (!has_thread("tavro-ending") && std::chrono::steady_clock::now() < end) {
                    std::this_thread::sleep_for(10ms);
                }
            }
            if (full_stderr) {
                // Through a description of its own that never waits: the program's standard
                // error stays as it was given (blocking).
                const int filler = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                const std::string page(4096, 'x');
                while (::write(filler, page.data(), page.size()) > 0) {
                }
                // What is left of the last page, to the last byte.
                while (::write(filler, "x", 1) > 0) {
                }
                ::close(filler);
            }
            tell("stuck");
            if (in_allocator) {
                allocator_lock.lock();
                allocator_held.store(true, std::memory_order_release);
            }
            while (true) ::pause();
        });
        running_job.wait();
    }
    running.app()->post_to_main([app = running.app()] { app->exit(0); });
    return ended(running.run());
}
