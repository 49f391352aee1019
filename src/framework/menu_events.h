// The application-wide menu events: the id of every item the user chooses in any menu of the
// application (the tray's, a window's menu bar, a pop-up), handed to every listener. The shell's
// menu actions listen here; the framework's menus and the tray report here.
//
// Ownership: one per application, a managed state of the App (registered with the framework's
// commands). Threads: listen during set-up; deliver on the main thread, listeners run there, in the
// order they were added.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

namespace tavro::framework {

class MenuEvents {
public:
    using Listener = std::function<void(std::string_view item_id)>;

    void listen(Listener listener);
    void deliver(std::string_view item_id) const;

private:
    mutable std::mutex mutex_;
    std::vector<Listener> listeners_;
};

}  // namespace tavro::framework
