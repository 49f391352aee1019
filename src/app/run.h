// The top of the program: `run` assembles the application, builds the start-up context, makes sure
// only one instance runs, builds the application on the platform, runs the setup step as the event
// loop's first task and then the loop until the program quits.
//
// The assembly, in registration order: the single-instance guard (with the second-instance
// handling; taken before the platform exists, so a second launch never opens the display), then
// the parts that set something up (`assemble_parts`): window-state persistence, the handler of the
// front end's "app" scheme (the web-bundle server), deep-link reception, the notifications'
// settings, the device-key vault; then the setup hook and the command handler behind the
// permission check, beside the framework's own commands ("plugin:...",
// framework/framework_commands.h). The opener, dialogs and notifications are the platform's own
// facilities (platform_desktop.h) and need no part.
//
// How the process ends, and what `run` answers (the message, when there is one, is written to
// standard error first):
//   - the context thread cannot start or fails: 101 (config/context_thread.h words the line);
//   - another instance runs: its arguments are handed to it, 0, nothing written, no platform made;
//   - building fails (single-instance folder or socket, platform, a part's set-up): 101,
//     "error while building tavro app: {error}";
//   - the setup step fails: 101,
//     "Failed to setup app: error encountered during setup hook: {error}";
//   - the loop ends (quit from the tray or a menu, SIGINT or SIGTERM): its exit code, after the
//     exit handling (the window state of every open window is saved). A second signal while the
//     program ends ends it at once;
//   - the loop ends for a restart (App::restart: web_bundle_apply, shell_update_apply): 0, after the
//     exit handling and the release of the single-instance guard. The installed executable was
//     started again with the same arguments before the loop was asked to end, while this program
//     answered every launch "try again", so the new program waits for the guard and becomes the
//     instance. It waits as long as this program takes to end (the App's shutdown waits for the
//     blocking jobs still running): a launch that the running instance told to try again, or whose
//     running instance is its own parent, is held to no deadline while that process lives, and
//     says so on a "[startup]" line when it begins to wait. A start that fails ends nothing:
//     launches are taken again, and the command that asked answers the error;
//   - the jobs still running when the program ends (after either way above) have kEndingJobsWait
//     from the moment the windows are gone and the state is saved; past it the process ends at
//     once with the exit code it would have ended with, after a "[shell]" line (made before the
//     wait began, and written only if standard error takes it at once: the end allocates, locks
//     and waits for nothing, so a job held in the allocator or a standard error nobody drains
//     cannot hold it; its thread is named "tavro-ending"). Every store is
//     written so that a process killed at any instant leaves it whole, so a job cut short there
//     loses nothing, and a job that never ends holds no later launch.
//
// Quitting: from the start of the loop, SIGINT and SIGTERM take the road of "Quit Tavro" (the
// event loop's exit request, on the main thread). Once the loop has ended the program stops
// taking second launches (each is told to try again), runs the exit handling, takes its windows
// and tray icon off the desktop (nothing of it stays on screen while the blocking jobs still
// running finish), and only then lets the single-instance lock go, so a launch made while it ends
// becomes the next instance and finds the window state already saved.
//
// Threads: `run` and everything of `AssembledApp` on the thread that becomes the main thread. The
// second-instance handling runs on the main thread (posted there by the guard's listener): the
// launch is acknowledged there first, and acted on only when its sender still waited for that
// answer (a launch that gave up, its wait over, has told its user it failed).
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "config/application_context.h"
#include "config/context_thread.h"
#include "framework/framework_commands.h"
#include "platform/linux/single_instance.h"
#include "runtime/app.h"
#include "runtime/platform.h"

namespace tavro::app {

inline constexpr int kFatalExitCode = 101;
// How long an ending program gives the jobs still running once its windows are gone and its state
// is saved, before it ends without them.
inline constexpr std::chrono::milliseconds kEndingJobsWait{5000};
inline constexpr std::string_view kBuildFailedText = "error while building tavro app";
inline constexpr std::string_view kSetupFailedText =
    "Failed to setup app: error encountered during setup hook";

// Makes the platform; called only by a process that is going to run (not by a second launch).
using PlatformFactory = std::move_only_function<Result<std::unique_ptr<platform::Platform>>()>;

struct RunOptions {
    // Builds the start-up context on the context thread.
    config::ContextBuilder context_builder = config::generated_context;
    // The folder of the single-instance lock and socket; nullopt reads XDG_RUNTIME_DIR.
    std::optional<std::string> runtime_dir{};
    // How long a launch waits for the running instance to take it or to end;
    // nullopt: platform_linux::kHandOverDeadline.
    std::optional<std::chrono::milliseconds> hand_over_wait{};
    // What a restart starts; nullopt: the file the program was installed as
    // (platform_linux::installed_executable).
    std::optional<std::filesystem::path> executable{};
    // How long the ending program waits for its jobs; nullopt: kEndingJobsWait.
    std::optional<std::chrono::milliseconds> ending_jobs_wait{};
    AppOptions app{};
};

// One entry of the assembly: a named part with what it does when the application is built and when
// the loop ends through an exit.
struct AppPart {
    std::string name;
    std::function<Status(const AppHandle&)> init{};
    std::function<void(const AppHandle&)> on_exit{};
};

// A launch that ends before the loop runs.
struct EarlyExit {
    int exit_code = 0;
};

// The application of the running instance, between its build and the end of its loop.
class AssembledApp {
public:
    // Everything before the loop, in this order:
    //   1. the start-up context, on its own thread;
    //   2. the single instance: a second launch hands its arguments over and answers EarlyExit{0};
    //   3. the platform and the App on it;
    //   4. the parts of the assembly, set up in registration order;
    //   5. the permission check and the command road, before the first window.
    // A failure writes its line and answers EarlyExit{101}.
    [[nodiscard]] static std::expected<std::unique_ptr<AssembledApp>, EarlyExit> build(
        PlatformFactory make_platform, std::vector<std::string> args, RunOptions options = {});

    ~AssembledApp();
    AssembledApp(const AssembledApp&) = delete;
    AssembledApp& operator=(const AssembledApp&) = delete;

    [[nodiscard]] const AppHandle& app() const { return app_; }
    [[nodiscard]] const config::ApplicationContext& context() const { return *context_; }
    // The parts, in registration order.
    [[nodiscard]] const std::vector<AppPart>& parts() const { return parts_; }

    // Posts the setup step as the loop's first task (a failure writes the setup line and ends the
    // loop with 101), then starts taking second launches and termination requests. Once.
    void start();
    // The setup step, now, on the calling (main) thread. A failure is remembered as fatal: finish()
    // then saves nothing.
    [[nodiscard]] Status setup();
    // start() when not yet done, runs the loop, then the exit handling; answers the exit code.
    int run();
    // The end, in this order:
    //   1. termination requests get their former actions again;
    //   2. second launches are told to try again;
    //   3. after a normal exit, the parts' exit handling runs (window state saved);
    //   4. the windows and the tray icon go;
    //   5. the deadline starts: should this object still be there after the ending jobs' wait,
    //      the process ends with the exit code `run` gives (0 when finish() runs without it);
    //   6. the App is shut down (it waits for the blocking jobs still running);
    //   7. the single-instance lock is let go.
    // Idempotent; the destructor calls it when needed, and lets the deadline go once the App it
    // holds has gone.
    void finish();

private:
    // What a restart starts: the executable found at start-up and the arguments of this launch.
    struct Relaunch {
        Result<std::filesystem::path> executable;
        std::vector<std::string> args;
    };

    class EndingDeadline;

    AssembledApp(std::shared_ptr<const config::ApplicationContext> context, AppHandle app,
                 std::unique_ptr<platform_linux::InstanceGuard> guard, std::vector<AppPart> parts,
                 Relaunch relaunch, std::chrono::milliseconds ending_jobs_wait);
    // The relauncher of App::restart, in this order:
    //   1. the program is ending already: an error, nothing started;
    //   2. launches are answered "try again" from now on (the new program's among them);
    //   3. the executable is started with the arguments of this launch;
    //   4. when it cannot be, launches are taken again and the start's error is answered.
    Status start_again();

    std::shared_ptr<const config::ApplicationContext> context_;
    AppHandle app_;
    std::unique_ptr<platform_linux::InstanceGuard> guard_;
    std::vector<AppPart> parts_;
    Relaunch relaunch_;
    const std::chrono::milliseconds ending_jobs_wait_;
    int ending_exit_code_ = 0;
    std::unique_ptr<EndingDeadline> ending_deadline_;
    bool started_ = false;
    bool finished_ = false;
    // Set by finish(); a restart asked from then on starts nothing.
    std::mutex ending_mutex_;
    bool ending_ = false;
    // Set by the posted setup task, which may outlive this object's run.
    std::shared_ptr<std::atomic<bool>> setup_failed_;
};

// The second-instance handling of the running instance: the argument list goes to deep-link
// reception's command-line handling (which hands an acceptable URL, parsed, to deep-link routing),
// then the main window comes forward with the launch's activation token. The working directory is
// not used. Main thread.
void on_second_instance(App& app, std::span<const std::string> args,
                        std::string_view working_directory, std::string_view activation_token = {});

// The framework's commands as the program serves them: the platform's modules with the product's
// identity, and the launch deep link ("plugin:deep-link|get_current": the current URL list of
// deep-link reception, or null when it is empty).
[[nodiscard]] std::shared_ptr<const framework::FrameworkCommands> framework_commands(
    const config::ApplicationConfig& config);

// The whole program: build, then run. Answers the process's exit code.
[[nodiscard]] int run(PlatformFactory make_platform, std::vector<std::string> args,
                      RunOptions options = {});
// The same with a platform made beforehand (it is dropped unused by a second launch).
[[nodiscard]] int run(std::unique_ptr<platform::Platform> platform, std::vector<std::string> args,
                      RunOptions options = {});

}  // namespace tavro::app
