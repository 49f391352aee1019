// The app module: the product's name, version and identifier, as the front end asks for them, and
// whether it may open more than one window (it may: document windows).
#include <nlohmann/json.hpp>

#include "framework/framework_commands.h"

namespace tavro::framework {

void add_app_commands(FrameworkCommands& commands, AppIdentity identity) {
    const auto answer = [](std::string text) {
        return [text = std::move(text)](CommandCall&) {
            return CommandReply::value(nlohmann::ordered_json(text));
        };
    };
    commands.add("plugin:app|name", answer(identity.name));
    commands.add("plugin:app|version", answer(identity.version));
    commands.add("plugin:app|identifier", answer(identity.identifier));
    commands.add("plugin:app|supports_multiple_windows",
                 [](CommandCall&) { return CommandReply::value(nlohmann::ordered_json(true)); });
}

}  // namespace tavro::framework
