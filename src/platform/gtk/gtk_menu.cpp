/*
 * Builds GTK menu widgets from platform menu items, recursing into submenus. Each leaf item gets a
 * heap ItemData with the shared choice and its id, freed by the signal's destroy notify;
 * activating it calls the choice with that id.
 */
#include "platform/gtk/gtk_menu.h"

#include <string>

namespace tavro::platform_gtk {
namespace {

// One per leaf item; the shared_ptr keeps the choice alive while any item still refers to it.
struct ItemData {
    std::shared_ptr<platform::MenuChoice> choice;
    std::string id;
};

void on_activate(GtkMenuItem*, gpointer raw) {
    auto* data = static_cast<ItemData*>(raw);
    // A copy: the choice may replace the very menu this item belongs to.
    auto choice = data->choice;
    const std::string id = data->id;
    // Does nothing for a null pointer or an empty choice function.
    if (choice && *choice) (*choice)(id);
}

}  // namespace

void append_menu_items(GtkMenuShell* shell, const std::vector<platform::MenuItem>& items,
                       const std::shared_ptr<platform::MenuChoice>& choice) {
    for (const auto& item : items) {
        if (item.separator) {
            GtkWidget* separator = gtk_separator_menu_item_new();
            gtk_widget_show(separator);
            gtk_menu_shell_append(shell, separator);
            continue;
        }
        // Plain labels: an underscore in the page's text is shown, not read as a mnemonic.
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        // A disabled item stays visible but cannot be activated.
        gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
        // An item with children opens a submenu and gets no activate handler, so its id is never
        // reported.
        if (!item.children.empty()) {
            GtkWidget* submenu = gtk_menu_new();
            append_menu_items(GTK_MENU_SHELL(submenu), item.children, choice);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        } else {
            // The destroy closure deletes the ItemData when the handler goes away with its widget.
            g_signal_connect_data(
                widget, "activate", G_CALLBACK(&on_activate), new ItemData{choice, item.id},
                [](gpointer raw, GClosure*) { delete static_cast<ItemData*>(raw); },
                static_cast<GConnectFlags>(0));
        }
        gtk_widget_show(widget);
        gtk_menu_shell_append(shell, widget);
    }
}

}  // namespace tavro::platform_gtk
