#include "app/run.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "app/command_permissions.h"
#include "app/dispatch.h"
#include "app/setup.h"
#include "base/blocking.h"
#include "base/diagnostics.h"
#include "base/fd.h"
#include "base/startup_trace.h"
#include "base/url.h"
#include "config/assets/asset_table.h"
#include "identity/device_keys/device_key_store.h"
#include "identity/sign_in/browser_return.h"
#include "platform/linux/relaunch.h"
#include "shell/deep_link.h"
#include "shell/deep_link_reception.h"
#include "shell/toast/toast.h"
#include "shell/tray.h"
#include "shell/window_state.h"
#include "shell/windows.h"
#include "web_bundle/bundle_server.h"
#include "web_bundle/embedded_assets.h"

namespace tavro::app {

namespace {

// A fatal line goes out in one write, so it is never torn by another thread's output.
void write_fatal_line(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::unexpected<EarlyExit> build_failed(std::string_view error) {
    write_fatal_line(with_context(kBuildFailedText, error));
    return std::unexpected(EarlyExit{kFatalExitCode});
}

std::string working_directory() {
    std::error_code error;
    auto path = std::filesystem::current_path(error);
    return error ? std::string() : path.string();
}

// --- The parts ---

AppPart window_state_part(std::string identifier) {
    return {
        "window-state",
        [identifier = std::move(identifier)](const AppHandle& app) -> Status {
            // Without an application data folder nothing is restored or saved; start-up goes on.
            std::filesystem::path file;
            if (auto base = app->platform().known_folders().app_data_base()) {
                file = *base / identifier / shell::kWindowStateFileName;
            }
            app->manage(file.empty() ? std::make_shared<shell::WindowStates>(file)
                                     : shell::WindowStates::load(file));
            return {};
        },
        [](const AppHandle& app) {
            auto states = app->try_state<shell::WindowStates>();
            if (states == nullptr || states->file().empty()) return;
            if (auto saved = states->save(app->windows()); !saved) {
                diag_line(DiagTag::WindowState,
                          with_context("could not save the window state", saved.error()));
            }
        },
    };
}

AppPart app_scheme_part(const config::ApplicationConfig& config) {
    web_bundle::BundleServerSettings settings;
    if (!config.security.content_security_policy.empty()) {
        settings.content_security_policy = config.security.content_security_policy;
    }
    settings.embedded =
        std::make_shared<web_bundle::AssetTableAssets>(config::AssetTable::embedded());
    auto shared = std::make_shared<const web_bundle::BundleServerSettings>(std::move(settings));
    return {
        "app-scheme",
        [shared](const AppHandle& app) -> Status {
            return app->platform().windows().register_scheme(
                web_bundle::kFrontendScheme,
                [weak = WeakAppHandle(app), shared](platform::SchemeRequest request,
                                                    platform::SchemeResponder responder) {
                    if (startup_trace::enabled()) {
                        static std::atomic<bool> first{true};
                        if (first.exchange(false)) startup_trace::mark("page requested");
                    }
                    auto strong = weak.lock();
                    if (strong == nullptr) {
                        std::move(responder)({503, {}, {}});
                        return;
                    }
                    web_bundle::handle_bundle_protocol(strong, shared, std::move(request),
                                                       std::move(responder));
                });
        },
    };
}

AppPart deep_link_part(std::vector<std::string> schemes, std::vector<std::string> args) {
    return {
        "deep-link",
        [schemes = std::move(schemes), args = std::move(args)](const AppHandle& app) -> Status {
            auto reception = std::make_shared<shell::DeepLinkReception>(schemes);
            app->manage(reception);
            // Routing asks the sign-in first whether a link is one of its returns.
            app->manage(
                std::make_shared<shell::SignInReturnHandler>(&identity::take_sign_in_return));
            // The launch URL is accepted now, before anyone listens; the setup step routes it from
            // the current list.
            reception->handle_cli(args);
            return {};
        },
    };
}

// The vault finds its folder from the identifier, resolved again at each command. What puts cut
// short in an earlier run left there goes before any command can run.
AppPart device_keys_part(std::string identifier) {
    return {
        "device-keys",
        [identifier = std::move(identifier)](const AppHandle& app) -> Status {
            app->manage(
                std::make_shared<identity::DeviceKeyVault>(identity::DeviceKeyVault{identifier}));
            if (auto folder = identity::device_keys_dir(*app)) {
                identity::remove_store_temporaries_blocking(*folder);
            }
            return {};
        },
    };
}

AppPart notification_part(std::string identifier) {
    return {
        "notification",
        [identifier = std::move(identifier)](const AppHandle& app) -> Status {
            // Toasts are shown under the application's identifier, its desktop entry.
            app->manage(std::make_shared<shell::ToastSettings>(shell::ToastSettings{identifier}));
            return {};
        },
    };
}

// The parts in registration order.
std::vector<AppPart> assemble_parts(const config::ApplicationConfig& config,
                                    std::vector<std::string> args) {
    std::vector<AppPart> parts;
    parts.push_back(window_state_part(config.identifier));
    parts.push_back(app_scheme_part(config));
    parts.push_back(deep_link_part(shell::deep_link_schemes(config), std::move(args)));
    parts.push_back(notification_part(config.identifier));
    parts.push_back(device_keys_part(config.identifier));
    return parts;
}

Result<platform_linux::AcquireOutcome> take_single_instance(const config::ApplicationConfig& config,
                                                            const std::vector<std::string>& args,
                                                            const RunOptions& options) {
    auto paths =
        options.runtime_dir
            ? platform_linux::instance_paths(config.identifier, options.runtime_dir, ::geteuid())
            : platform_linux::instance_paths_from_environment(config.identifier);
    if (!paths) return fail(paths.error());
    // A launch from the menu shows nothing while it waits: its line says why it is late.
    const auto waiting = [&config](pid_t ending) {
        diag_line(DiagTag::Startup, config.product_name + " is still ending (process " +
                                        std::to_string(ending) +
                                        "): this launch waits for it to end");
    };
    return platform_linux::acquire_instance(
        *paths, {args, working_directory(), platform_linux::activation_token_from_environment()},
        options.hand_over_wait.value_or(platform_linux::kHandOverDeadline), waiting);
}

}  // namespace

// Ends the process with the program's exit code once its wait has passed, unless it is let go (by
// its destruction) first. It waits on a thread of its own, so nothing the ending program waits for
// can hold it. Once the wait has passed it allocates nothing and waits for nothing: it retakes
// only its own lock, which nothing else holds but to let it go; its line is made before the wait
// begins, goes out in one write that never waits (standard error that nobody drains, a pipe no one
// reads or a terminal stopped with Ctrl-S, gets no line), and the process ends with _exit. A job
// stopped inside the allocator's lock, or a line no one takes, cannot keep the program from ending.
class AssembledApp::EndingDeadline {
public:
    // The name its thread goes by, for whoever looks at the ending program's threads.
    static constexpr const char* kThreadName = "tavro-ending";

    EndingDeadline(std::chrono::milliseconds wait, int exit_code)
        : line_(std::string(diag_tag_text(DiagTag::Shell)) +
                "the program ends without the jobs still running " + std::to_string(wait.count()) +
                " ms after its windows closed\n"),
          standard_error_(own_standard_error()),
          thread_([this, wait, exit_code] { watch(wait, exit_code); }) {}
    ~EndingDeadline() {
        {
            std::lock_guard lock(mutex_);
            let_go_ = true;
        }
        let_go_cv_.notify_all();
        thread_.join();
    }
    EndingDeadline(const EndingDeadline&) = delete;
    EndingDeadline& operator=(const EndingDeadline&) = delete;

private:
    // A description of standard error of the deadline's own, that never waits: the descriptor
    // itself shares its description (and its blocking mode) with the terminal or whoever started
    // the program, which must stay as it is. Invalid where none can be opened (a socket: a send
    // that never waits serves it then; no standard error at all).
    static files::UniqueFd own_standard_error() {
        return files::UniqueFd(
            ::open("/proc/self/fd/2", O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    }

    void watch(std::chrono::milliseconds wait, int exit_code) {
        ::pthread_setname_np(::pthread_self(), kThreadName);
        // A write to a reader that has gone fails (EPIPE), rather than ending the process by
        // SIGPIPE under another status than the program's exit code.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        {
            std::unique_lock lock(mutex_);
            if (let_go_cv_.wait_for(lock, wait, [this] { return let_go_; })) return;
        }
        if (standard_error_.valid()) {
            (void)!::write(standard_error_.get(), line_.data(), line_.size());
        } else {
            (void)!::send(STDERR_FILENO, line_.data(), line_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        ::_exit(exit_code);
    }

    const std::string line_;
    const files::UniqueFd standard_error_;
    std::mutex mutex_;
    std::condition_variable let_go_cv_;
    bool let_go_ = false;
    std::thread thread_;  // last: it starts once the rest is made
};

std::shared_ptr<const framework::FrameworkCommands> framework_commands(
    const config::ApplicationConfig& config) {
    auto commands = framework::platform_framework_commands(
        {.name = config.product_name, .version = config.version, .identifier = config.identifier});
    commands.add("plugin:deep-link|get_current", [](CommandCall& call) {
        auto reception = call.caller.app->try_state<shell::DeepLinkReception>();
        const std::vector<Url> urls =
            reception != nullptr ? reception->current() : std::vector<Url>();
        if (urls.empty()) return CommandReply::null();
        nlohmann::ordered_json texts = nlohmann::ordered_json::array();
        for (const Url& url : urls) texts.push_back(std::string(url.href()));
        return CommandReply::value(std::move(texts));
    });
    return std::make_shared<const framework::FrameworkCommands>(std::move(commands));
}

std::expected<std::unique_ptr<AssembledApp>, EarlyExit> AssembledApp::build(
    PlatformFactory make_platform, std::vector<std::string> args, RunOptions options) {
    // 1. The start-up context, on its own thread with an 8 MiB stack, joined at once.
    auto built_context = [&] {
        const startup_trace::Step step("context");
        return config::run_context_thread(std::move(options.context_builder));
    }();
    if (!built_context) {
        write_fatal_line(built_context.error().message);
        return std::unexpected(EarlyExit{kFatalExitCode});
    }
    auto context = std::make_shared<const config::ApplicationContext>(std::move(*built_context));

    // 2. The single instance: a second launch ends here, before any platform exists.
    auto instance = [&] {
        const startup_trace::Step step("single instance");
        return take_single_instance(context->config, args, options);
    }();
    if (!instance) return build_failed(instance.error());
    if (std::holds_alternative<platform_linux::HandedOver>(*instance)) {
        return std::unexpected(EarlyExit{0});
    }
    auto guard = std::get<std::unique_ptr<platform_linux::InstanceGuard>>(std::move(*instance));

    // 3. The platform and the App.
    auto platform = [&] {
        const startup_trace::Step step("platform");
        return make_platform();
    }();
    if (!platform) return build_failed(platform.error());
    AppHandle app = App::create(std::move(*platform), std::move(options.app));
    // Every window the shell builds, the first included, carries the context's icon.
    app->manage(
        std::make_shared<shell::DefaultWindowIcon>(shell::DefaultWindowIcon{context->window_icon}));

    // 4. The assembly, set up in registration order.
    AssembledApp::Relaunch relaunch{options.executable
                                        ? Result<std::filesystem::path>(*options.executable)
                                        : platform_linux::installed_executable(),
                                    args};
    std::vector<AppPart> parts = assemble_parts(context->config, std::move(args));
    for (const AppPart& part : parts) {
        const startup_trace::Step step(part.name, "part ");
        if (auto ready = part.init(app); !ready) {
            app->shutdown();
            return build_failed(with_context(part.name, ready.error()));
        }
    }
    // 5. The command handler and the framework's commands, behind the permission check, before
    //    the first window.
    const startup_trace::Step road_step("command road");
    install_permission_check(
        *app, std::shared_ptr<const config::CommandAuthority>(context, &context->authority));
    install_command_road(*app);
    framework::install_framework_commands(*app, framework_commands(context->config));

    return std::unique_ptr<AssembledApp>(
        new AssembledApp(std::move(context), std::move(app), std::move(guard), std::move(parts),
                         std::move(relaunch), options.ending_jobs_wait.value_or(kEndingJobsWait)));
}

AssembledApp::AssembledApp(std::shared_ptr<const config::ApplicationContext> context, AppHandle app,
                           std::unique_ptr<platform_linux::InstanceGuard> guard,
                           std::vector<AppPart> parts, Relaunch relaunch,
                           std::chrono::milliseconds ending_jobs_wait)
    : context_(std::move(context)),
      app_(std::move(app)),
      guard_(std::move(guard)),
      parts_(std::move(parts)),
      relaunch_(std::move(relaunch)),
      ending_jobs_wait_(ending_jobs_wait),
      setup_failed_(std::make_shared<std::atomic<bool>>(false)) {
    // finish() takes it away again before this object goes.
    app_->set_relauncher([this] { return start_again(); });
}

AssembledApp::~AssembledApp() {
    finish();
    // The App's own end (its platform's) is still held to the deadline, which goes last.
    app_.reset();
    ending_deadline_.reset();
}

Status AssembledApp::setup() {
    auto ready = setup_app(app_, context_->config);
    if (!ready) setup_failed_->store(true);
    return ready;
}

void AssembledApp::start() {
    if (started_) return;
    started_ = true;
    // The loop's first task. It holds what it needs itself: it may outlive this object's run.
    app_->post_to_main([weak = WeakAppHandle(app_), context = context_, failed = setup_failed_] {
        auto app = weak.lock();
        if (app == nullptr) return;
        const startup_trace::Step step("setup");
        const ScopedAllowBlocking start_up(BlockingAllowed::StartUp);
        if (auto ready = setup_app(app, context->config); !ready) {
            write_fatal_line(with_context(kSetupFailedText, ready.error()));
            failed->store(true);
            app->exit(kFatalExitCode);
        }
    });
    // SIGINT and SIGTERM quit as "Quit Tavro" does; without the watcher they still end the program,
    // only without saving.
    if (auto watched =
            app_->platform().termination_requests().watch([weak = WeakAppHandle(app_)](int) {
                if (auto app = weak.lock()) {
                    app->post_to_main([weak] {
                        if (auto strong = weak.lock()) shell::request_quit(*strong);
                    });
                }
            });
        !watched) {
        diag_line(DiagTag::Startup, watched.error());
    }
    if (guard_ == nullptr) return;
    guard_->start([weak = WeakAppHandle(app_)](platform_linux::InstanceMessage message,
                                               platform_linux::HandOff hand_off) {
        auto app = weak.lock();
        if (app == nullptr) return;  // the hand-off, dropped, tells the launch to try again
        // Acknowledged once it has run: a task the loop drops (it has ended) tells the launch to
        // try again, and that launch becomes the next instance.
        app->post_to_main(
            [weak, message = std::move(message), hand_off = std::move(hand_off)]() mutable {
                auto strong = weak.lock();
                if (strong == nullptr) return;
                // Answered first, and acted on only while its sender still waited for the answer:
                // a launch that gave up has told its user it failed.
                if (!std::move(hand_off).take()) return;
                on_second_instance(*strong, message.args, message.working_directory,
                                   message.activation_token);
            });
    });
}

int AssembledApp::run() {
    start();
    // The loop; its callback does nothing, so it never stands in the way of an exit.
    const int loop_exit_code = app_->run();
    const auto exit_code = [&] {
        if (setup_failed_->load()) return kFatalExitCode;
        // The new program is running already and becomes the instance once the guard is gone.
        if (app_->restart_requested()) return 0;
        return loop_exit_code;
    };
    // The code the process ends with should the deadline end it.
    ending_exit_code_ = exit_code();
    finish();
    return exit_code();
}

Status AssembledApp::start_again() {
    std::lock_guard lock(ending_mutex_);
    // 1.
    if (ending_) return fail("the program is ending");
    // 2. The new program must not hand its launch to this one: it waits for the guard instead.
    if (guard_ != nullptr) guard_->stop_taking();
    // 3.
    Status started = relaunch_.executable
                         ? platform_linux::start_detached(*relaunch_.executable, relaunch_.args)
                         : Status(std::unexpected(relaunch_.executable.error()));
    // 4. This program goes on as the instance.
    if (!started && guard_ != nullptr) guard_->resume_taking();
    return started;
}

void AssembledApp::finish() {
    if (finished_) return;
    finished_ = true;
    {
        std::lock_guard lock(ending_mutex_);
        ending_ = true;
    }
    // 1. A user who asks again while the program ends is not kept waiting.
    app_->platform().termination_requests().stop();
    // 2. No second launch is taken from here on; each tries again until the lock is free.
    if (guard_ != nullptr) guard_->stop_taking();
    // 3. A fatal setup error is not an exit through the loop: nothing is saved then.
    if (!setup_failed_->load()) {
        for (const AppPart& part : parts_) {
            if (part.on_exit) part.on_exit(app_);
        }
    }
    // 4. Off the screen at once: only the jobs still running are waited for, out of sight.
    app_->close_windows_and_tray();
    // 5. Every store survives a process killed at any instant, so a job that does not end in time
    //    is left, rather than holding the instance, and with it every later launch, for ever.
    ending_deadline_ = std::make_unique<EndingDeadline>(ending_jobs_wait_, ending_exit_code_);
    // 6-7. The App, then the lock: the next instance starts after the state is on disk.
    app_->shutdown();
    // A restart under way has finished once this returns; none reaches this object afterwards.
    app_->set_relauncher(nullptr);
    guard_.reset();
}

void on_second_instance(App& app, std::span<const std::string> args, std::string_view,
                        std::string_view activation_token) {
    // The argument list goes to deep-link reception, which hands an acceptable URL to routing.
    if (auto reception = app.try_state<shell::DeepLinkReception>()) reception->handle_cli(args);
    // The main window comes forward with the launch's token; the working directory is not used.
    shell::show_main_window(app, activation_token);
}

int run(PlatformFactory make_platform, std::vector<std::string> args, RunOptions options) {
    auto built = AssembledApp::build(std::move(make_platform), std::move(args), std::move(options));
    if (!built) return built.error().exit_code;
    return (*built)->run();
}

int run(std::unique_ptr<platform::Platform> platform, std::vector<std::string> args,
        RunOptions options) {
    PlatformFactory factory =
        [platform = std::move(platform)]() mutable -> Result<std::unique_ptr<platform::Platform>> {
        return std::move(platform);
    };
    return run(std::move(factory), std::move(args), std::move(options));
}

}  // namespace tavro::app
