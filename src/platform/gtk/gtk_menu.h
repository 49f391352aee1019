// Native GTK menus from the platform's menu description: the items of a menu bar or a pop-up menu,
// submenus and separators included. Choosing an item calls the menu's choice with the item's id.
//
// Thread rule: main thread only. Ownership: the widgets belong to the menu shell they are added to;
// the choice is shared by the items and lives as long as the last of them.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <vector>

#include "runtime/platform_menu.h"

namespace tavro::platform_gtk {

// Appends `items` to `shell` (a GtkMenuBar or a GtkMenu), each item reporting to `choice`.
void append_menu_items(GtkMenuShell* shell, const std::vector<platform::MenuItem>& items,
                       const std::shared_ptr<platform::MenuChoice>& choice);

}  // namespace tavro::platform_gtk
