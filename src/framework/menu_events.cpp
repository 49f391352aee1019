#include "framework/menu_events.h"

#include <utility>

namespace tavro::framework {

void MenuEvents::listen(Listener listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

void MenuEvents::deliver(std::string_view item_id) const {
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(mutex_);
        listeners = listeners_;
    }
    // Outside the lock: a listener may build menus or quit.
    for (const Listener& listener : listeners) listener(item_id);
}

}  // namespace tavro::framework
