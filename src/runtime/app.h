// The application: the platform, the managed states, the window registry, event emission, the main
// thread and the asynchronous runtime, in one object that every command and task reaches through
// its `AppHandle`.
//
// Ownership: App owns the Platform, the states (shared: a task may keep a state alive across
// awaits), the registry of windows (the platform owns the native windows; the registry drops a
// window when the platform reports it destroyed) and the runtime (created on first use).
// `AppHandle` is a shared_ptr: cheap to copy into tasks and callbacks. Callbacks that the platform
// itself keeps (menus, toasts, window events) should hold a weak handle or the App and its platform
// would keep each other alive.
//
// Thread rules:
// - manage<T>() on the main thread during setup, before the first window exists; try_state<T>()
//   from any thread afterwards (a shared lock; lookups run side by side).
// - create_window() on the main thread; window(label)/windows() from any thread, but the Window's
//   own methods only on the main thread (post_to_main from elsewhere).
// - emit(), post_to_main(), run_or_post(), is_main_thread(), spawn_task(), runtime(), exit(),
//   restart() from any thread.
// - run() on the thread that becomes the main thread; close_windows_and_tray() and shutdown() from
//   the main thread after run().
//   Call shutdown() before dropping the last handle: an App whose last handle goes with a task ends
//   on a runtime thread (its runtime is then stopped by a thread of its own), which a GTK platform
//   would not survive.
//
// Errors: window creation answers the platform's text; nothing here throws on input.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "base/json_writer.h"
#include "runtime/async_runtime.h"
#include "runtime/main_thread.h"
#include "runtime/main_turns.h"
#include "runtime/platform.h"

namespace tavro {

// The names of the framework's own commands begin with this: "plugin:window|start_dragging".
inline constexpr std::string_view kPluginCommandPrefix = "plugin:";

// The longest event payload made ready on the main thread when it is emitted there; a longer one is
// made ready on the blocking pool (the payload a page emits may be many megabytes).
inline constexpr std::size_t kEventInPlaceBytes = 64 * 1024;

struct AppOptions {
    RuntimeOptions runtime;
};

class App : public std::enable_shared_from_this<App> {
public:
    // Installs the App's own invoke handler on the platform; commands reach `set_command_handler`'s
    // handler through it.
    static std::shared_ptr<App> create(std::unique_ptr<platform::Platform> platform,
                                       AppOptions options = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    [[nodiscard]] platform::Platform& platform() { return *platform_; }

    // --- Managed states, looked up by type ---

    // Registers `state` under its type T. Each type is registered once, while the application is
    // assembled, so there is nothing for a caller to decide: a second registration of a type, or a
    // null state, is a mistake of the assembly, which keeps the first state and says so on a
    // "[startup]" line.
    template <class T>
    void manage(std::shared_ptr<T> state) {
        static_assert(!std::is_const_v<T>, "register the mutable type; lookups decide constness");
        const bool given = state != nullptr;
        bool added = false;
        if (given) {
            std::unique_lock lock(states_mutex_);
            added = states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
        }
        if (!added) refuse_state(typeid(T).name(), given);
    }

    // The state registered under T, or nullptr.
    template <class T>
    [[nodiscard]] std::shared_ptr<T> try_state() const {
        std::shared_lock lock(states_mutex_);
        auto found = states_.find(std::type_index(typeid(T)));
        if (found == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(found->second);
    }

    // --- Main thread ---

    [[nodiscard]] MainThread& main_thread() { return main_thread_; }
    // The lines of the page's calls that run on the main thread (the synchronous commands and the
    // framework's), one per window, which keep each window's calls in their order of arrival while
    // each is read elsewhere.
    [[nodiscard]] MainTurns& call_turns() { return call_turns_; }
    void post_to_main(platform::MainTask task) { main_thread_.post(std::move(task)); }
    // Runs `task` at once on the main thread, or posts it there from any other thread.
    void run_or_post(platform::MainTask task) { main_thread_.run_or_post(std::move(task)); }
    [[nodiscard]] bool is_main_thread() const { return main_thread_.is_current(); }
    // Runs the main loop until exit(); answers the exit code.
    int run();
    // Asks the main loop to end with `exit_code`.
    void exit(int exit_code);
    // What starts the program again for restart(); the assembly, which knows the executable, the
    // arguments and the single-instance guard, sets it before the loop runs. It answers the
    // start's error having changed nothing. Any thread.
    using Relauncher = std::function<Status()>;
    void set_relauncher(Relauncher relauncher);
    // Starts the program again, then asks the main loop to end with exit code 0: the assembly runs
    // the exit handling, lets the single-instance guard go (the new program, waiting for it,
    // becomes the instance) and ends this process. When the program cannot be started (or no
    // relauncher is set) nothing ends: the error is answered and this program runs on. A restart
    // already under way answers success at once. Any thread.
    [[nodiscard]] Status restart();
    // Whether a restart has started the program again.
    [[nodiscard]] bool restart_requested() const { return restart_requested_.load(); }

    // --- Asynchronous runtime ---

    // Created on first use with the options given to create().
    [[nodiscard]] AsyncRuntime& runtime();
    // Starts a detached task; its exception is reported, never propagated. The handle cancels it
    // (AsyncRuntime::spawn); a caller that lets it go says why on its line.
    [[nodiscard]] TaskHandle spawn_task(std::string name, Awaitable<void> task) {
        return runtime().spawn(std::move(name), std::move(task));
    }
    // Stops the runtime (see AsyncRuntime::shutdown) and forgets the windows. Idempotent.
    void shutdown();
    // The program begins to end (its loop has ended, for a quit or a restart): every window is
    // destroyed and every tray icon removed now, so that none stays on the screen, unpainted and
    // deaf, while `shutdown` waits for the blocking jobs still running. Main thread.
    void close_windows_and_tray();

    // --- Windows ---

    // Builds a window; its label must be new. Main thread.
    Result<std::shared_ptr<platform::Window>> create_window(platform::WindowOptions options);
    // The window with this label, or nullptr.
    [[nodiscard]] std::shared_ptr<platform::Window> window(std::string_view label) const;
    // All windows, in creation order.
    [[nodiscard]] std::vector<std::shared_ptr<platform::Window>> windows() const;

    // --- Events to every page ---
    //
    // An event is made ready once for every page (the platform's `EventPreparer`) on the thread
    // that emits it, and the main thread only hands it to each webview. On the main thread a
    // payload over kEventInPlaceBytes is made ready on the blocking pool instead; events emitted
    // on the main thread reach the pages in the order they were emitted, a short one waiting for a
    // long one before it, and those emitted elsewhere in the order they were posted there. A
    // window that fails to take an event is skipped.

    // Delivers `json_payload` (already JSON text) under `event` to every webview of every window.
    // Any thread.
    void emit_serialized(std::string_view event, std::string json_payload);

    // Makes the payload's JSON text (`make_payload`) and delivers it under `event` as above, to
    // every window or only to the one labelled `only_window`. On the main thread the text is made
    // with the event on the blocking pool, whatever its length: for a payload that may be long (a
    // page's), whose very writing as text is no work for the main thread. Any thread.
    using PayloadMaker = std::move_only_function<std::string()>;
    void emit_made(std::optional<std::string> only_window, std::string_view event,
                   PayloadMaker make_payload);

    // Serialises `payload` once (invalid UTF-8 replaced by U+FFFD) and delivers it as above. A
    // value that is not a JSON value is converted through its to_json into ordered JSON first.
    template <class Payload>
    void emit(std::string_view event, const Payload& payload) {
        emit_serialized(event, serialize_payload(payload));
    }

    // Delivers `json_payload` under `event` to the webviews of the window labelled `window_label`
    // only; nothing when there is no such window (an empty label names none). Threads as
    // emit_serialized.
    void emit_serialized_to(std::string_view window_label, std::string_view event,
                            std::string json_payload);

    // --- Command calls ---

    // Keeps the task of an asynchronous call that the window labelled `window_label` made, so that
    // the window's end cancels it: a closed page has no one left to answer, and its calls must not
    // run on for nothing. Handles of tasks that have ended are let go as new ones come. Any thread.
    void keep_call_task(std::string window_label, TaskHandle task);

    // The handler of every command call of every page (the command road). Main thread, before the
    // first window. Until one is set, calls are answered with "Command {} not found".
    void set_command_handler(platform::InvokeHandler handler);

    // The handler of the framework's own commands, the names that begin with "plugin:". They pass
    // the permission check like every call and never reach the command handler. Main thread,
    // before the first window. Until one is set, such calls are answered "Command {} not found".
    void set_plugin_handler(platform::InvokeHandler handler);

    // The permission check that every call passes before the command handler sees it, application
    // and "plugin:" commands alike. An error answers the call with its text as a JSON string and
    // the handler is not called. Main thread, before the first window; the check itself may run on
    // the main thread only and must not block.
    using PermissionCheck = std::function<Status(const platform::InvokeRequest&)>;
    void set_permission_check(PermissionCheck check);

    // The raw-body limits of the commands of the command road that have their own: the most
    // bytes a body may carry and the command's answer for more (any other command has the
    // backend's own ceiling). With the permission check they decide the limit the backend applies
    // while it reads a body (`raw_body_limit`); the platform also hands them to the page's side of
    // the bridge, which refuses a larger body before sending it. Main thread, before the first
    // window.
    void set_raw_body_limits(std::vector<platform::CommandBodyLimit> limits);

    // The limit for the body of `call`, asked before the body is read: a call the permission check
    // refuses may carry no byte (its answer is the refusal), a command of the road its own limit.
    // Main thread.
    [[nodiscard]] std::optional<platform::RawBodyLimit> raw_body_limit(
        const platform::InvokeRequest& call);

private:
    // The "[startup]" line of a registration `manage` refused.
    static void refuse_state(const char* type_name, bool given);

    App(std::unique_ptr<platform::Platform> platform, AppOptions options);

    template <class Payload>
    static std::string serialize_payload(const Payload& payload) {
        if constexpr (std::is_same_v<Payload, nlohmann::json> ||
                      std::is_same_v<Payload, nlohmann::ordered_json>) {
            return json::to_json_text(payload);
        } else {
            return json::to_json_text(nlohmann::ordered_json(payload));
        }
    }

    // Makes the event ready where it should be (above) and has it delivered in its order.
    void send_event(std::optional<std::string> only_window, std::string_view event,
                    PayloadMaker make_payload, bool long_payload);
    // Delivers `event` now, or in its turn behind the events still being made ready. Main thread.
    void deliver_in_order(std::shared_ptr<const platform::PreparedEvent> event,
                          std::optional<std::string> only_window);
    // To every window, or only to the one labelled `only_window` (none when no window has that
    // label, the empty label included). Main thread.
    void deliver_event(const platform::PreparedEvent& event,
                       const std::optional<std::string>& only_window);
    void on_invoke(platform::InvokeRequest request, platform::InvokeResponder responder);
    void forget_window(const std::string& label);

    std::unique_ptr<platform::Platform> platform_;
    AppOptions options_;
    MainThread main_thread_;
    MainTurns call_turns_;
    // The order of the events emitted on the main thread: one line.
    MainTurns event_turns_;
    // The platform's, taken once: the blocking pool's jobs hold it, never the platform.
    const platform::EventPreparer prepare_event_;

    mutable std::shared_mutex states_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;

    mutable std::mutex windows_mutex_;
    std::vector<std::shared_ptr<platform::Window>> windows_;

    std::mutex command_mutex_;
    std::shared_ptr<const platform::InvokeHandler> command_handler_;
    std::shared_ptr<const platform::InvokeHandler> plugin_handler_;
    std::shared_ptr<const PermissionCheck> permission_check_;
    std::shared_ptr<const std::vector<platform::CommandBodyLimit>> body_limits_;

    std::mutex call_tasks_mutex_;
    std::vector<std::pair<std::string, TaskHandle>> call_tasks_;

    std::mutex runtime_mutex_;
    std::unique_ptr<AsyncRuntime> runtime_;
    bool shut_down_ = false;

    std::mutex restart_mutex_;
    Relauncher relauncher_;
    std::atomic<bool> restart_requested_{false};
};

using AppHandle = std::shared_ptr<App>;
using WeakAppHandle = std::weak_ptr<App>;

}  // namespace tavro
