// The menu module: a page describes a menu as items with ids, shows it as its window's menu bar or
// as a pop-up, and the user's choice reaches the application's MenuEvents by the item's id.
//
// A menu is a list of items: {"id", "text", "enabled"?} to choose, {"text", "items": [...]} for a
// submenu, {"separator": true} for a line. It is known by the number `new` answered ("rid"), and
// only to the window whose page made it. Limits keep a page from building without end:
// kMaxMenuItems items in a menu, submenus kMaxMenuDepth deep, kMaxMenusPerWindow menus per window,
// texts of kMaxMenuTextBytes and ids of kMaxMenuIdBytes.
#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "framework/call_args.h"
#include "framework/framework_commands.h"
#include "framework/menu_events.h"
#include "runtime/command_args.h"

namespace tavro::framework {
namespace {

// Counts every item at every depth, separators and submenu headers included. count_items and
// ItemReader's shared counter both walk the whole tree.
constexpr std::size_t kMaxMenuItems = 256;
// The top-level list is depth 1 and list refuses depth 5. A menu therefore holds at most three
// levels of submenus below its top list.
constexpr std::size_t kMaxMenuDepth = 4;
// Counted in create only, after the menus of closed windows have been dropped.
constexpr std::size_t kMaxMenusPerWindow = 32;
// Applies to item texts read by ItemReader and to set_text.
constexpr std::size_t kMaxMenuTextBytes = 256;
// Applies to every id, including optional ids on submenus.
constexpr std::size_t kMaxMenuIdBytes = 128;

using platform::MenuItem;

// A registered menu. Only the window whose label matches owner may edit, show or close it.
// shown_as_window_menu is true for at most one menu per owner, as kept by set_as_window_menu.
struct Menu {
    std::string owner;  // the label of the window whose page made it
    std::vector<MenuItem> items;
    bool shown_as_window_menu = false;
};

// Each item counts itself plus its whole subtree: a submenu with two children counts 3.
std::size_t count_items(const std::vector<MenuItem>& items) {
    std::size_t count = 0;
    for (const auto& item : items) count += 1 + count_items(item.children);
    return count;
}

// Reads a list of items; `where` names it in errors ("items", "item 2 of items").
class ItemReader {
public:
    // `already` is the number of items the menu holds before the new list. With it, append and
    // insert keep the whole menu under kMaxMenuItems, not just the added part.
    explicit ItemReader(std::size_t already) : count_(already) {}

    // The array check comes before the depth check, and the depth check runs even for an empty
    // array. The counter is shared with nested lists read through item(), so one limit covers
    // every level.
    Result<std::vector<MenuItem>> list(const CommandJson& value, std::size_t depth,
                                       const std::string& where) {
        if (!value.is_array()) return fail(where + " must be an array");
        if (depth > kMaxMenuDepth) {
            return fail("submenus nest at most " + std::to_string(kMaxMenuDepth) + " deep");
        }
        std::vector<MenuItem> items;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // The count rises before each item is read, so one over the limit rejects the whole
            // list and nothing is inserted. Example: with 250 items already, adding 7 fails at the
            // seventh (257).
            if (++count_ > kMaxMenuItems) {
                return fail("a menu holds at most " + std::to_string(kMaxMenuItems) + " items");
            }
            items.push_back(
                TAVRO_TRY(item(value[i], depth, "item " + std::to_string(i) + " of " + where)));
        }
        return items;
    }

private:
    Result<MenuItem> item(const CommandJson& value, std::size_t depth, const std::string& where) {
        if (!value.is_object()) return fail(where + " must be an object");
        MenuItem item;
        // "separator": true returns at once and ignores every other key. "separator": false falls
        // through and must be a full item with text.
        if (auto separator = value.find("separator"); separator != value.end()) {
            if (!separator->is_boolean()) return fail(where + ": `separator` must be a boolean");
            if (separator->get<bool>()) {
                item.separator = true;
                return item;
            }
        }
        auto text = value.find("text");
        if (text == value.end() || !text->is_string()) {
            return fail(where + ": `text` must be a string");
        }
        item.text = text->get<std::string>();
        if (item.text.size() > kMaxMenuTextBytes) {
            return fail(where + ": `text` is longer than " + std::to_string(kMaxMenuTextBytes) +
                        " bytes");
        }
        // An absent or null "enabled" keeps the value MenuItem starts with.
        if (auto enabled = value.find("enabled"); enabled != value.end() && !enabled->is_null()) {
            if (!enabled->is_boolean()) return fail(where + ": `enabled` must be a boolean");
            item.enabled = enabled->get<bool>();
        }
        // A key "items" that is present and non-null makes this a submenu. Its id is then optional
        // but still limited in length.
        auto children = value.find("items");
        const bool submenu = children != value.end() && !children->is_null();
        auto id = value.find("id");
        // A null id counts as absent. An empty string is allowed here but counts as missing for an
        // item to choose below.
        if (id != value.end() && !id->is_null()) {
            if (!id->is_string()) return fail(where + ": `id` must be a string");
            item.id = id->get<std::string>();
        }
        if (item.id.size() > kMaxMenuIdBytes) {
            return fail(where + ": `id` is longer than " + std::to_string(kMaxMenuIdBytes) +
                        " bytes");
        }
        // Children are read one level deeper under the same counter. An empty children list is
        // refused only after reading, so "items": [] fails as an empty submenu.
        if (submenu) {
            item.children = TAVRO_TRY(list(*children, depth + 1, "items of " + where));
            if (item.children.empty()) return fail(where + ": a submenu needs items");
        } else if (item.id.empty()) {
            return fail(where + ": an item to choose needs an `id`");
        }
        return item;
    }

    std::size_t count_;
};

// The items as the page reads them back: id, text, enabled and submenus; a separator as
// {"separator": true}.
nlohmann::ordered_json items_json(const std::vector<MenuItem>& items) {
    // Every non-separator entry carries id, text and enabled. "items" is written only for
    // non-empty children, so a submenu whose children were all removed reads back like an item to
    // choose.
    auto out = nlohmann::ordered_json::array();
    for (const auto& item : items) {
        if (item.separator) {
            out.push_back({{"separator", true}});
            continue;
        }
        nlohmann::ordered_json entry = {
            {"id", item.id}, {"text", item.text}, {"enabled", item.enabled}};
        if (!item.children.empty()) entry["items"] = items_json(item.children);
        out.push_back(std::move(entry));
    }
    return out;
}

// The first item with `id` at any depth, or nullptr.
MenuItem* find_item(std::vector<MenuItem>& items, std::string_view id) {
    // Depth-first: an item's own id is checked before its children, and earlier siblings' subtrees
    // before later ones. Ids are not required to be unique, so set_text and set_enabled touch only
    // the first match.
    for (auto& item : items) {
        if (!item.separator && item.id == id) return &item;
        if (auto* inner = find_item(item.children, id)) return inner;
    }
    return nullptr;
}

// Same search order as find_item. The first match is erased with its whole subtree. The function
// returns right after erase, so the now-invalid iterator is never advanced.
bool remove_item(std::vector<MenuItem>& items, std::string_view id) {
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (!it->separator && it->id == id) {
            items.erase(it);
            return true;
        }
        if (remove_item(it->children, id)) return true;
    }
    return false;
}

// One registry holds every menu of the application, keyed by rid. mutex_ guards menus_ and
// next_rid_. Platform calls on windows are made after the lock is released.
class MenuRegistry : public std::enable_shared_from_this<MenuRegistry> {
public:
    using Edit = std::function<Result<CommandReply>(Menu&)>;

    // "items" is optional here: absent or null creates an empty menu. The items are read before
    // the lock is taken.
    CommandReply create(CommandCall& call) {
        std::vector<MenuItem> items;
        if (const CommandJson* given = find_arg(call, "items")) {
            auto read = ItemReader(0).list(*given, 1, "items");
            if (!read) return refuse(call, read.error());
            items = std::move(*read);
        }
        App& app = *call.caller.app;
        const std::string& owner = call.caller.window_label;
        std::lock_guard lock(mutex_);
        // Menus of windows that are gone go with them.
        std::erase_if(menus_, [&app](const auto& entry) {
            return app.window(entry.second.owner) == nullptr;
        });
        const auto owned = std::count_if(menus_.begin(), menus_.end(), [&owner](const auto& entry) {
            return entry.second.owner == owner;
        });
        if (static_cast<std::size_t>(owned) >= kMaxMenusPerWindow) {
            return refuse(call, "a window keeps at most " + std::to_string(kMaxMenusPerWindow) +
                                    " menus; close one first");
        }
        // rids start at 1 and come from one counter for all windows, so two windows never share a
        // number.
        const std::uint32_t rid = next_rid_++;
        menus_.emplace(rid, Menu{owner, std::move(items), false});
        return CommandReply::value(nlohmann::ordered_json(rid));
    }

    // Runs `edit` on the caller's menu named by "rid", then shows the change where the menu is the
    // window's menu bar.
    CommandReply edit(CommandCall& call, const Edit& edit) {
        // "rid" is required here, and its argument error is answered as is, without the
        // command-name prefix that refuse adds.
        auto rid = CommandArgs(call).count("rid");
        if (!rid) return CommandReply::message(rid.error());
        std::optional<platform::WindowMenu> reshown;
        // Starts as a failure only so that it holds a value before the locked block assigns it.
        // Every path that reads it assigns it first.
        Result<CommandReply> reply = fail(std::string());
        {
            std::lock_guard lock(mutex_);
            auto found = menus_.find(*rid);
            // A missing menu and another window's menu answer the same way, so a page learns
            // nothing about other windows' menus.
            if (found == menus_.end() || found->second.owner != call.caller.window_label) {
                return refuse(call, "menu " + std::to_string(*rid) + " not found");
            }
            reply = edit(found->second);
            // The new platform menu is built under the lock but set after it, and only when the
            // edit succeeded and the menu is the bar. Popup, which changes nothing, also sets a
            // bar menu again.
            if (reply && found->second.shown_as_window_menu) {
                reshown = window_menu(*call.caller.app, found->second.items);
            }
        }
        if (!reply) return refuse(call, reply.error());
        if (reshown) {
            // The window may have closed since the call began, and then nothing is shown.
            if (auto window = call.caller.app->window(call.caller.window_label)) {
                (void)window->set_menu(std::move(reshown));  // the menu is set; showing is cosmetic
            }
        }
        return std::move(*reply);
    }

    CommandReply set_as_window_menu(CommandCall& call) {
        auto window = call.caller.app->window(call.caller.window_label);
        if (window == nullptr) return refuse(call, "the window is gone");
        // An absent or null rid means no bar: no menu matches below, so every flag of the window
        // clears and shown stays empty.
        auto rid = optional_arg<std::uint32_t>(call, "rid");
        if (!rid) return CommandReply::message(rid.error());
        std::optional<platform::WindowMenu> shown;
        {
            std::lock_guard lock(mutex_);
            // The rid is checked before any flag changes, so an unknown rid leaves the current bar
            // flagged.
            if (*rid) {
                auto found = menus_.find(**rid);
                if (found == menus_.end() || found->second.owner != call.caller.window_label) {
                    return refuse(call, "menu " + std::to_string(**rid) + " not found");
                }
            }
            // One menu bar per window: the one shown before is shown no longer.
            for (auto& [key, menu] : menus_) {
                if (menu.owner != call.caller.window_label) continue;
                menu.shown_as_window_menu = *rid && key == **rid;
                if (menu.shown_as_window_menu) shown = window_menu(*call.caller.app, menu.items);
            }
        }
        auto set = window->set_menu(std::move(shown));
        if (!set) return refuse(call, set.error());
        return CommandReply::null();
    }

    CommandReply popup(CommandCall& call) {
        auto window = call.caller.app->window(call.caller.window_label);
        if (window == nullptr) return refuse(call, "the window is gone");
        auto x = optional_arg<double>(call, "x");
        if (!x) return CommandReply::message(x.error());
        auto y = optional_arg<double>(call, "y");
        if (!y) return CommandReply::message(y.error());
        std::optional<platform::LogicalPosition> at;
        // Only one coordinate given is refused. With neither, `at` stays empty and popup_menu gets
        // no position.
        if (x->has_value() != y->has_value()) return refuse(call, "give both `x` and `y`, or none");
        if (*x) at = platform::LogicalPosition{**x, **y};
        platform::WindowMenu menu;
        // edit supplies the lookup under the lock and the owner check. The lambda only copies the
        // menu into a platform menu and changes none of its items.
        auto shown = edit(call, [&](Menu& found) -> Result<CommandReply> {
            if (found.items.empty()) return fail("the menu has no items");
            menu = window_menu(*call.caller.app, found.items);
            return CommandReply::null();
        });
        // On failure the refusal is returned as is. On success edit's null reply is dropped and
        // popup_menu's outcome decides the answer.
        if (shown.is_error()) return shown;
        auto popped = window->popup_menu(std::move(menu), at);
        if (!popped) return refuse(call, popped.error());
        return CommandReply::null();
    }

    CommandReply close(CommandCall& call) {
        auto rid = CommandArgs(call).count("rid");
        if (!rid) return CommandReply::message(rid.error());
        bool was_window_menu = false;
        {
            std::lock_guard lock(mutex_);
            auto found = menus_.find(*rid);
            if (found == menus_.end() || found->second.owner != call.caller.window_label) {
                // The message says "resource" because the command is resources|close, though only
                // menus of this registry are found.
                return refuse(call, "resource " + std::to_string(*rid) + " not found");
            }
            was_window_menu = found->second.shown_as_window_menu;
            menus_.erase(found);
        }
        // Clearing the bar happens after the lock is released, and only if the closed menu was the
        // bar.
        if (was_window_menu) {
            if (auto window = call.caller.app->window(call.caller.window_label)) {
                (void)window->set_menu(std::nullopt);  // the menu is gone; hiding is cosmetic
            }
        }
        return CommandReply::null();
    }

private:
    // The platform's menu for `items`, its choices going to the application's MenuEvents.
    static platform::WindowMenu window_menu(App& app, const std::vector<MenuItem>& items) {
        // The callback holds a weak App pointer. A choice made after the App is gone, or when no
        // MenuEvents is registered, is dropped.
        return {items, [weak = app.weak_from_this()](std::string_view id) {
                    auto strong = weak.lock();
                    if (strong == nullptr) return;
                    if (auto events = strong->try_state<MenuEvents>()) events->deliver(id);
                }};
    }

    std::mutex mutex_;
    // Raised only in create, under mutex_.
    std::uint32_t next_rid_ = 1;
    std::map<std::uint32_t, Menu> menus_;
};

// Reads "items" and puts them into `menu` at `position` (nullopt: at the end).
Result<CommandReply> add_items(CommandCall& call, Menu& menu, std::optional<std::size_t> position) {
    // Unlike create, append, prepend and insert require "items".
    const CommandJson* given = find_arg(call, "items");
    if (given == nullptr) return fail("`items` is required");
    auto items = TAVRO_TRY(ItemReader(count_items(menu.items)).list(*given, 1, "items"));
    // Positions are top-level indexes, and equal to the size means appending. Example: with 3
    // items, position 3 appends and position 4 is refused. The items are read before the position
    // is checked.
    const std::size_t at = position.value_or(menu.items.size());
    if (at > menu.items.size()) {
        return fail("position " + std::to_string(at) + " is past the end of the menu (" +
                    std::to_string(menu.items.size()) + " items)");
    }
    menu.items.insert(menu.items.begin() + static_cast<std::ptrdiff_t>(at),
                      std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    return CommandReply::null();
}

}  // namespace

void add_menu_commands(FrameworkCommands& commands) {
    // One registry per call, shared by every menu handler through the captured shared_ptr. It
    // lives as long as the table that holds them.
    auto menus = std::make_shared<MenuRegistry>();
    commands.add("plugin:menu|new", [menus](CommandCall& call) { return menus->create(call); });
    commands.add("plugin:menu|append", [menus](CommandCall& call) {
        return menus->edit(call, [&](Menu& menu) { return add_items(call, menu, std::nullopt); });
    });
    commands.add("plugin:menu|prepend", [menus](CommandCall& call) {
        return menus->edit(call, [&](Menu& menu) { return add_items(call, menu, 0); });
    });
    commands.add("plugin:menu|insert", [menus](CommandCall& call) {
        // The position is read before edit runs, so a bad position answers before the rid is
        // looked up.
        auto position = CommandArgs(call).count("position");
        if (!position) return CommandReply::message(position.error());
        return menus->edit(call, [&](Menu& menu) { return add_items(call, menu, *position); });
    });
    commands.add("plugin:menu|remove", [menus](CommandCall& call) {
        auto id = CommandArgs(call).text("id");
        if (!id) return CommandReply::message(id.error());
        return menus->edit(call, [&](Menu& menu) -> Result<CommandReply> {
            // Answers true when an item was removed, false when no item had the id. A missing id
            // is not an error here.
            return CommandReply::value(nlohmann::ordered_json(remove_item(menu.items, *id)));
        });
    });
    commands.add("plugin:menu|items", [menus](CommandCall& call) {
        return menus->edit(call, [](Menu& menu) -> Result<CommandReply> {
            return CommandReply::value(items_json(menu.items));
        });
    });
    commands.add("plugin:menu|set_text", [menus](CommandCall& call) {
        auto id = CommandArgs(call).text("id");
        if (!id) return CommandReply::message(id.error());
        auto text = CommandArgs(call).text("text");
        if (!text) return CommandReply::message(text.error());
        // The length is checked before the menu lookup, so an overlong text is refused even for an
        // unknown rid or id.
        if (text->size() > kMaxMenuTextBytes) {
            return refuse(call,
                          "`text` is longer than " + std::to_string(kMaxMenuTextBytes) + " bytes");
        }
        return menus->edit(call, [&](Menu& menu) -> Result<CommandReply> {
            MenuItem* item = find_item(menu.items, *id);
            if (item == nullptr) return fail("no item `" + *id + "`");
            item->text = *text;
            return CommandReply::null();
        });
    });
    commands.add("plugin:menu|set_enabled", [menus](CommandCall& call) {
        auto id = CommandArgs(call).text("id");
        if (!id) return CommandReply::message(id.error());
        auto enabled = CommandArgs(call).flag("enabled");
        if (!enabled) return CommandReply::message(enabled.error());
        return menus->edit(call, [&](Menu& menu) -> Result<CommandReply> {
            MenuItem* item = find_item(menu.items, *id);
            if (item == nullptr) return fail("no item `" + *id + "`");
            item->enabled = *enabled;
            return CommandReply::null();
        });
    });
    commands.add("plugin:menu|popup", [menus](CommandCall& call) { return menus->popup(call); });
    commands.add("plugin:menu|set_as_window_menu",
                 [menus](CommandCall& call) { return menus->set_as_window_menu(call); });
    commands.add("plugin:resources|close",
                 [menus](CommandCall& call) { return menus->close(call); });
}

}  // namespace tavro::framework
