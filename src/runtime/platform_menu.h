// Menus as the platform shows them: the tray's, a window's menu bar and pop-up menus. The shell and
// the page describe a menu as a list of items; the platform builds its native menu from it and
// reports the id of the item the user chose.
//
// Plain values; any thread may build them. The choice callbacks run on the main thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::platform {

struct MenuItem {
    std::string id{};
    std::string text{};
    bool enabled = true;
    // Not empty: the item opens this submenu and is never chosen itself.
    std::vector<MenuItem> children{};
    // A separator line between items; its id, text and children are not used.
    bool separator = false;
    friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

// The id of the chosen item. Main thread.
using MenuChoice = std::function<void(std::string_view item_id)>;

// A window's menu bar or a pop-up menu.
struct WindowMenu {
    std::vector<MenuItem> items{};
    MenuChoice on_choose{};
};

}  // namespace tavro::platform
