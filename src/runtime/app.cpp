#include "runtime/app.h"

#include <algorithm>
#include <utility>

#include "base/blocking.h"
#include "base/diagnostics.h"
#include "runtime/command_texts.h"

namespace tavro {

void App::refuse_state(const char* type_name, bool given) {
    print_diagnostic(DiagTag::Startup,
                     std::string("a state of type ") + type_name + " was not registered: " +
                         (given ? "one is registered already, and it stays" : "it is null"));
}

std::shared_ptr<App> App::create(std::unique_ptr<platform::Platform> platform, AppOptions options) {
    std::shared_ptr<App> app(new App(std::move(platform), std::move(options)));
    // The platform keeps the handler for its whole life; a weak handle keeps it from owning the
    // App.
    WeakAppHandle weak = app;
    app->platform_->windows().set_invoke_handler(
        [weak](platform::InvokeRequest request, platform::InvokeResponder responder) {
            if (auto strong = weak.lock()) {
                strong->on_invoke(std::move(request), std::move(responder));
            }
        },
        [weak](const platform::InvokeRequest& call) -> std::optional<platform::RawBodyLimit> {
            if (auto strong = weak.lock()) return strong->raw_body_limit(call);
            return std::nullopt;
        });
    return app;
}

App::App(std::unique_ptr<platform::Platform> platform, AppOptions options)
    : platform_(std::move(platform)),
      options_(std::move(options)),
      main_thread_(platform_->main_loop()),
      call_turns_(platform_->main_loop().queue()),
      event_turns_(platform_->main_loop().queue()),
      prepare_event_(platform_->windows().event_preparer()) {}

App::~App() {
    // The last handle can go with a task that ends on a runtime thread; that thread cannot join
    // itself, so a thread of its own stops the runtime once this thread is back in its loop.
    if (runtime_ && runtime_->is_own_thread()) {
        std::thread([runtime = std::move(runtime_)] { runtime->shutdown(); }).detach();
        return;
    }
    shutdown();
}

int App::run() {
    return platform_->main_loop().run();
}

void App::exit(int exit_code) {
    platform_->main_loop().quit(exit_code);
}

void App::set_relauncher(Relauncher relauncher) {
    std::lock_guard lock(restart_mutex_);
    relauncher_ = std::move(relauncher);
}

Status App::restart() {
    // One restart at a time: a second one must not start a second program.
    std::lock_guard lock(restart_mutex_);
    if (restart_requested_.load()) return {};
    if (!relauncher_) return fail("the program cannot be started again");
    TAVRO_TRY(relauncher_());
    restart_requested_.store(true);
    exit(0);
    return {};
}

AsyncRuntime& App::runtime() {
    std::lock_guard lock(runtime_mutex_);
    if (!runtime_) {
        runtime_ = std::make_unique<AsyncRuntime>(options_.runtime);
        // A runtime created after shutdown() must not outlive it unstopped.
        if (shut_down_) runtime_->shutdown();
    }
    return *runtime_;
}

void App::close_windows_and_tray() {
    platform::assert_main_thread(platform_->main_loop());
    platform_->windows().destroy_all();
    platform_->tray().remove_all();
}

void App::shutdown() {
    AsyncRuntime* runtime = nullptr;
    {
        std::lock_guard lock(runtime_mutex_);
        shut_down_ = true;
        runtime = runtime_.get();
    }
    // Outside the lock: destroying suspended tasks may release the last AppHandle of a frame, and a
    // frame's destructor may reach runtime() again.
    if (runtime != nullptr) runtime->shutdown();
    std::vector<std::shared_ptr<platform::Window>> windows;
    {
        std::lock_guard lock(windows_mutex_);
        windows.swap(windows_);
    }
}

Result<std::shared_ptr<platform::Window>> App::create_window(platform::WindowOptions options) {
    main_thread_.assert_current();
    if (window(options.label) != nullptr) {
        return fail("a window labelled `" + options.label + "` already exists");
    }
    WeakAppHandle weak = weak_from_this();
    std::string label = options.label;
    auto created = platform_->windows().create(std::move(options), [weak, label] {
        if (auto app = weak.lock()) app->forget_window(label);
    });
    if (!created) return fail(created.error());
    std::lock_guard lock(windows_mutex_);
    windows_.push_back(*created);
    return *created;
}

std::shared_ptr<platform::Window> App::window(std::string_view label) const {
    std::lock_guard lock(windows_mutex_);
    auto found = std::find_if(windows_.begin(), windows_.end(),
                              [label](const auto& window) { return window->label() == label; });
    return found == windows_.end() ? nullptr : *found;
}

std::vector<std::shared_ptr<platform::Window>> App::windows() const {
    std::lock_guard lock(windows_mutex_);
    return windows_;
}

void App::forget_window(const std::string& label) {
    std::shared_ptr<platform::Window> forgotten;
    {
        std::lock_guard lock(windows_mutex_);
        auto found = std::find_if(windows_.begin(), windows_.end(), [&label](const auto& window) {
            return window->label() == label;
        });
        if (found == windows_.end()) return;
        forgotten = std::move(*found);
        windows_.erase(found);
    }
    // The window's calls still running end with it.
    std::vector<TaskHandle> calls;
    {
        std::lock_guard lock(call_tasks_mutex_);
        std::erase_if(call_tasks_, [&](auto& kept) {
            if (kept.first != label) return false;
            calls.push_back(std::move(kept.second));
            return true;
        });
    }
    for (const TaskHandle& call : calls) call.cancel();
}

void App::keep_call_task(std::string window_label, TaskHandle task) {
    std::lock_guard lock(call_tasks_mutex_);
    std::erase_if(call_tasks_, [](const auto& kept) { return kept.second.done(); });
    call_tasks_.emplace_back(std::move(window_label), std::move(task));
}

namespace {

// The one line of the events emitted on the main thread.
constexpr std::string_view kEventLine = "events";

}  // namespace

void App::emit_serialized(std::string_view event, std::string json_payload) {
    const bool long_payload = json_payload.size() > kEventInPlaceBytes;
    send_event(
        std::nullopt, event,
        [payload = std::move(json_payload)]() mutable { return std::move(payload); }, long_payload);
}

void App::emit_serialized_to(std::string_view window_label, std::string_view event,
                             std::string json_payload) {
    const bool long_payload = json_payload.size() > kEventInPlaceBytes;
    send_event(
        std::string(window_label), event,
        [payload = std::move(json_payload)]() mutable { return std::move(payload); }, long_payload);
}

void App::emit_made(std::optional<std::string> only_window, std::string_view event,
                    PayloadMaker make_payload) {
    send_event(std::move(only_window), event, std::move(make_payload), true);
}

void App::send_event(std::optional<std::string> only_window, std::string_view event,
                     PayloadMaker make_payload, bool long_payload) {
    if (!is_main_thread()) {
        // Made ready here, on the emitting thread; the main thread only hands it over.
        auto prepared = prepare_event_(event, make_payload());
        post_to_main([weak = weak_from_this(), prepared = std::move(prepared),
                      only_window = std::move(only_window)]() mutable {
            if (auto app = weak.lock()) {
                app->deliver_in_order(std::move(prepared), std::move(only_window));
            }
        });
        return;
    }
    if (!long_payload) {
        deliver_in_order(prepare_event_(event, make_payload()), std::move(only_window));
        return;
    }
    // A long payload is made ready on the blocking pool and delivered in its turn. The job owns
    // what it uses (the platform's preparer, a weak handle of the App); a pool that is shut down
    // drops it, and its turn is given up.
    (void)runtime().blocking_pool().submit(  // refused: the program is ending
        [prepare = prepare_event_, event = std::string(event), make = std::move(make_payload),
         turn = event_turns_.take(kEventLine), weak = weak_from_this(),
         only_window = std::move(only_window)]() mutable {
            auto prepared = prepare(event, make());
            make = nullptr;
            std::move(turn).fill([weak = std::move(weak), prepared = std::move(prepared),
                                  only_window = std::move(only_window)] {
                if (auto app = weak.lock()) app->deliver_event(*prepared, only_window);
            });
        });
}

void App::deliver_in_order(std::shared_ptr<const platform::PreparedEvent> event,
                           std::optional<std::string> only_window) {
    main_thread_.assert_current();
    if (event_turns_.none_waiting(kEventLine)) {
        deliver_event(*event, only_window);
        return;
    }
    event_turns_.take(kEventLine)
        .fill([weak = weak_from_this(), event = std::move(event),
               only_window = std::move(only_window)] {
            if (auto app = weak.lock()) app->deliver_event(*event, only_window);
        });
}

void App::deliver_event(const platform::PreparedEvent& event,
                        const std::optional<std::string>& only_window) {
    // A copy of the list: a page's handler may open or close windows while events are delivered.
    for (const auto& window : windows()) {
        if (only_window && window->label() != *only_window) continue;
        // A window that cannot take the event (closing, not loaded) must not keep it from the
        // others.
        (void)window->webview().deliver_event(event);  // the others still get it
    }
}

void App::set_command_handler(platform::InvokeHandler handler) {
    main_thread_.assert_current();
    std::lock_guard lock(command_mutex_);
    command_handler_ = std::make_shared<const platform::InvokeHandler>(std::move(handler));
}

void App::set_plugin_handler(platform::InvokeHandler handler) {
    main_thread_.assert_current();
    std::lock_guard lock(command_mutex_);
    plugin_handler_ = std::make_shared<const platform::InvokeHandler>(std::move(handler));
}

void App::set_permission_check(PermissionCheck check) {
    main_thread_.assert_current();
    std::lock_guard lock(command_mutex_);
    permission_check_ = std::make_shared<const PermissionCheck>(std::move(check));
}

void App::set_raw_body_limits(std::vector<platform::CommandBodyLimit> limits) {
    main_thread_.assert_current();
    platform_->windows().set_command_body_limits(limits);
    std::lock_guard lock(command_mutex_);
    body_limits_ =
        std::make_shared<const std::vector<platform::CommandBodyLimit>>(std::move(limits));
}

std::optional<platform::RawBodyLimit> App::raw_body_limit(const platform::InvokeRequest& call) {
    main_thread_.assert_current();
    std::shared_ptr<const PermissionCheck> check;
    std::shared_ptr<const std::vector<platform::CommandBodyLimit>> limits;
    {
        std::lock_guard lock(command_mutex_);
        check = permission_check_;
        limits = body_limits_;
    }
    // A refused call is answered the refusal whatever its body; none of it needs reading.
    if (check && *check) {
        if (auto allowed = (*check)(call); !allowed) {
            return platform::RawBodyLimit{.max_bytes = 0, .refusal = allowed.error()};
        }
    }
    if (call.command.starts_with(kPluginCommandPrefix) || !limits) return std::nullopt;
    for (const platform::CommandBodyLimit& own : *limits) {
        if (own.command == call.command) return own.limit;
    }
    return std::nullopt;
}

void App::on_invoke(platform::InvokeRequest request, platform::InvokeResponder responder) {
    main_thread_.assert_current();
    // A page's call is the main loop's work, wherever it is handed in: nothing on its way may
    // block.
    const ScopedDisallowBlocking no_blocking("a page's call on the main thread");
    // The framework's commands have a road of their own: they never reach the dispatcher.
    const bool framework_call = request.command.starts_with(kPluginCommandPrefix);
    std::shared_ptr<const platform::InvokeHandler> handler;
    std::shared_ptr<const PermissionCheck> check;
    {
        std::lock_guard lock(command_mutex_);
        handler = framework_call ? plugin_handler_ : command_handler_;
        check = permission_check_;
    }
    if (check && *check) {
        if (auto allowed = (*check)(request); !allowed) {
            std::move(responder)(
                platform::InvokeError{json::to_json_string_literal(allowed.error())});
            return;
        }
    }
    if (handler && *handler) {
        (*handler)(std::move(request), std::move(responder));
        return;
    }
    std::move(responder)(platform::InvokeError{
        json::to_json_string_literal(command_texts::not_found(request.command))});
}

}  // namespace tavro
