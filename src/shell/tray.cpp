/*
 * Builds the tray icon with its two items and sends every menu choice, from the tray or from the
 * front end's menus through framework::MenuEvents, into on_menu_event, which picks an action by
 * exact id. Each callback the platform keeps holds only a weak App handle and does nothing once
 * the App is gone. Forwarded ids bring the main window forward before the event is emitted, so the
 * front end acts on a visible page.
 */
#include "shell/tray.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "config/service_hosts.h"
#include "framework/menu_events.h"
#include "shell/shell_nav.h"
#include "shell/windows.h"

namespace tavro::shell {

void request_quit(App& app) {
    app.exit(kQuitExitCode);
}

void on_menu_event(App& app, std::string_view item_id) {
    if (item_id == kOpenItemId) {
        show_main_window(app);
        return;
    }
    if (item_id == kQuitItemId) {
        request_quit(app);
        return;
    }
    if (item_id == kHelpItemId) {
        open_external(std::string(config::kWebOrigin) + std::string(kHelpPath));
        return;
    }
    if (item_id == kCloseWindowItemId) {
        // The outcome of hide is discarded, and a missing main window makes the choice a no-op.
        if (auto main = app.window(kMainWindowLabel)) (void)main->hide();  // no one to tell
        return;
    }
    // Any id not handled above and not in this table ends here with no effect.
    const bool forwarded = std::find(kForwardedMenuIds.begin(), kForwardedMenuIds.end(), item_id) !=
                           kForwardedMenuIds.end();
    if (!forwarded) return;
    // The window first, so the page that gets the event is in front of the user.
    show_main_window(app);
    app.emit(kMenuEvent, nlohmann::ordered_json(std::string(item_id)));
}

void on_tray_icon_event(App& app, platform::TrayClick click) {
    if (click == platform::TrayClick::Left) show_main_window(app);
}

Status build_tray(const AppHandle& app) {
    platform::TrayOptions options;
    options.id = std::string(kTrayId);
    options.tooltip = std::string(kTrayTooltip);
    options.menu = {{std::string(kOpenItemId), std::string(kOpenItemText)},
                    {std::string(kQuitItemId), std::string(kQuitItemText)}};
    // Keeps a left click from popping the menu, so on_tray_icon_event can treat it as "bring the
    // window forward".
    options.menu_on_left_click = platform::TrayOptions::MenuOnLeftClick::DoNotOpen;
    // The platform keeps these for the life of the process: weak handles only.
    options.on_menu = [weak = WeakAppHandle(app)](std::string_view item_id) {
        if (auto strong = weak.lock()) on_menu_event(*strong, item_id);
    };
    options.on_click = [weak = WeakAppHandle(app)](platform::TrayClick click) {
        if (auto strong = weak.lock()) on_tray_icon_event(*strong, click);
    };
    if (auto icon = app->try_state<DefaultWindowIcon>()) options.icon = icon->image;
    // A failure returns here, before the menu listener below is added, so front-end menus stay
    // unconnected when the icon cannot be built.
    TAVRO_TRY(app->platform().tray().create(std::move(options)));
    // The menus the front end builds report to the same actions.
    if (auto events = app->try_state<framework::MenuEvents>()) {
        events->listen([weak = WeakAppHandle(app)](std::string_view item_id) {
            if (auto strong = weak.lock()) on_menu_event(*strong, item_id);
        });
    }
    return {};
}

}  // namespace tavro::shell
