/*
 * Serves the two cloud-mode commands: set_mode reads its mode text as a JSON string, passes only
 * the config's api_url to configure_cloud_mode and replies with that status, while
 * get_current_mode replies with the flag's quoted JSON text.
 */
#include "cloud/cloud_mode.h"

#include <utility>

namespace tavro::cloud {

const json::RecordFields<ModeConfig>& ModeConfig::json_fields() {
    // A function-local static, built once on first use; C++ makes that first initialisation safe
    // across threads.
    static const json::RecordFields<ModeConfig> fields{
        "ModeConfig", {json::field<&ModeConfig::api_url>("api_url")}};
    return fields;
}

Awaitable<CommandReply> set_mode(std::shared_ptr<CloudService> service, std::string mode,
                                 ModeConfig config) {
    // The mode text, quoted verbatim with nothing escaped, read as one JSON string.
    auto read = cloud_mode_from_json("\"" + mode + "\"");
    if (!read) co_return CommandReply::message("Invalid mode: " + mode);
    Status configured = co_await configure_cloud_mode(*service, *read, std::move(config.api_url));
    co_return CommandReply::from(configured);
}

Awaitable<CommandReply> get_current_mode(std::shared_ptr<CloudService> service) {
    const CloudMode mode = co_await service->current_mode();
    co_return CommandReply::value(nlohmann::ordered_json(cloud_mode_to_json(mode)));
}

}  // namespace tavro::cloud
