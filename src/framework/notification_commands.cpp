// The notification module's permission questions. Desktop notifications on Linux need no
// permission of the user's: every question answers granted. Toasts themselves go through the
// product's show_toast; the plugin's own notify stays unserved.
#include <nlohmann/json.hpp>

#include "framework/framework_commands.h"

namespace tavro::framework {

void add_notification_commands(FrameworkCommands& commands) {
    commands.add("plugin:notification|is_permission_granted",
                 [](CommandCall&) { return CommandReply::value(nlohmann::ordered_json(true)); });
    const auto granted = [](CommandCall&) {
        return CommandReply::value(nlohmann::ordered_json("granted"));
    };
    commands.add("plugin:notification|request_permission", granted);
    commands.add("plugin:notification|permission_state", granted);
}

}  // namespace tavro::framework
