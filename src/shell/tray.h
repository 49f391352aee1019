// The tray icon and the application's menu actions.
//
// The program keeps running in the notification area: closing the main window only hides it, and
// the tray icon is the way back ("Open Tavro") and the way out ("Quit Tavro"). `build_tray` makes
// the icon (id "main", tooltip "Tavro", the application's default window icon) during the setup
// step and listens to every menu of the application with `on_menu_event`, which acts on the ids of
// the table below, compared byte for byte; any other id does nothing.
//
//   "open"          bring the main window forward
//   "quit"          end the program through its event loop, exit code 0 (the window state is
//                   saved on the way out)
//   "help"          open the web site's "/help" page in the system browser
//   "close-window"  hide the main window, whatever menu the choice came from
//   "back", "forward", "settings", "new-message", "new-channel"
//                   bring the main window forward, then emit "tavro://menu" with the id
//
// The tray menu has no other items; the front end's menus (plugin:menu) carry the rest. On a
// desktop that reports clicks on the icon, a single left click brings the main window forward;
// Ayatana AppIndicator reports none, and its middle click chooses "Open Tavro" instead. A desktop
// without a tray host shows nothing and start-up goes on.
//
// The icon stays reachable by its id for the unread badge, which changes its image and tooltip
// (platform::TrayIcon::set_icon / set_tooltip).
//
// Threads: main thread (the setup step, menu choices, clicks). Errors: `build_tray` answers the
// platform's text when the icon cannot be built, which stops the setup step; the actions swallow
// every failure.
#pragma once

#include <array>
#include <string_view>

#include "base/errors.h"
#include "runtime/app.h"
#include "runtime/platform_desktop.h"

namespace tavro::shell {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTrayTooltip = "Tavro";
inline constexpr std::string_view kOpenItemId = "open";
inline constexpr std::string_view kOpenItemText = "Open Tavro";
inline constexpr std::string_view kQuitItemId = "quit";
inline constexpr std::string_view kQuitItemText = "Quit Tavro";

// The event that hands a menu choice to the front end, and the ids it carries.
inline constexpr std::string_view kMenuEvent = "tavro://menu";
inline constexpr std::array<std::string_view, 5> kForwardedMenuIds = {"back", "forward", "settings",
                                                                      "new-message", "new-channel"};
inline constexpr std::string_view kHelpItemId = "help";
inline constexpr std::string_view kCloseWindowItemId = "close-window";
// The help page: the web site's origin with this path and nothing after it.
inline constexpr std::string_view kHelpPath = "/help";

// The exit code of a quit through the event loop (the tray, a menu, SIGINT or SIGTERM).
inline constexpr int kQuitExitCode = 0;

// Ends the program through its event loop, as "Quit Tavro" does. Any thread.
void request_quit(App& app);

// Carries out the action of a menu item's id. Main thread.
void on_menu_event(App& app, std::string_view item_id);

// A click on the tray icon itself: a single left click brings the main window forward. Main
// thread.
void on_tray_icon_event(App& app, platform::TrayClick click);

// Builds the tray icon and makes `on_menu_event` a listener of every menu of the application.
[[nodiscard]] Status build_tray(const AppHandle& app);

}  // namespace tavro::shell
