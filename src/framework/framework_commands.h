// The framework's own commands, the names that begin with "plugin:" ("plugin:window|minimize"), as
// this platform serves them: below the features, beside the product's command table, and reached
// only through the App's road for such names (App::set_plugin_handler), after the permission check
// and never through the dispatcher.
//
// Served (docs/ipc.md lists their arguments and answers):
//   app           name, version, identifier, supports_multiple_windows
//   event         emit, emit_to
//   menu          new, append, prepend, insert, remove, items, set_text, set_enabled, popup,
//                 set_as_window_menu; and resources|close for a menu
//   window        the calling window itself: show, hide, close, minimize, unminimize, maximize,
//                 unmaximize, toggle_maximize, internal_toggle_maximize, set_focus, start_dragging,
//                 set_title, set_size, set_position, title, the is_* questions, inner/outer size
//                 and position, scale_factor
//   notification  is_permission_granted, request_permission, permission_state (granted)
// The assembly may add others (the launch deep link). Every other name that the permission check
// lets through answers "{name}: not supported on this platform" — event|listen and
// event|unlisten among them: pages hear events through window.__TAVRO__.listen, and a listener id
// that delivered nothing would be a success that never comes true.
//
// A page acts only on its own window: window commands act on the calling window, and a "label"
// argument naming another window is refused. Menus belong to the window whose page made them.
// Choices of every menu go to the application's `MenuEvents`.
//
// Ownership: the App keeps the installed commands for its life; menus live in the commands' own
// registry. Threads: main thread (calls arrive there; menu choices too).
// Errors: a message string each, "{name}: {cause}" or the road's argument texts.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/app.h"
#include "runtime/command_call.h"

namespace tavro::framework {

// What the app module answers: the product's name, its version and its identifier.
struct AppIdentity {
    std::string name;
    std::string version;
    std::string identifier;
};

// One framework command: reads its arguments from the call and answers at once, on the main
// thread.
using FrameworkHandler = std::function<CommandReply(CommandCall&)>;

class FrameworkCommands {
public:
    // Adds `key` ("plugin:window|show"), or replaces its handler.
    void add(std::string key, FrameworkHandler handler);
    [[nodiscard]] bool serves(std::string_view key) const;
    // The served names, sorted.
    [[nodiscard]] std::vector<std::string> keys() const;
    // Answers one call: its handler's reply, or the not-supported answer. A handler that throws is
    // answered as a body that throws.
    void dispatch(CommandCall&& call) const;

private:
    std::map<std::string, FrameworkHandler, std::less<>> handlers_;
};

// Every module this platform serves.
[[nodiscard]] FrameworkCommands platform_framework_commands(AppIdentity identity);

// The modules one by one (platform_framework_commands adds them all).
void add_app_commands(FrameworkCommands& commands, AppIdentity identity);
void add_event_commands(FrameworkCommands& commands);
void add_menu_commands(FrameworkCommands& commands);
void add_window_commands(FrameworkCommands& commands);
void add_notification_commands(FrameworkCommands& commands);

// Installs `commands` as the App's road for "plugin:" names, and registers the application's
// `MenuEvents` when it has none. Main thread, before the first window.
void install_framework_commands(App& app, std::shared_ptr<const FrameworkCommands> commands);

}  // namespace tavro::framework
