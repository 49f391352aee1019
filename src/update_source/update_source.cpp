#include "update_source/update_source.h"

#include <optional>

#include "config/service_hosts.h"

namespace tavro::update_source {

namespace {

// The member `name` of `section` when `section` is an object and the member is a string.
std::optional<std::string> string_member(const nlohmann::json* section, const char* name) {
    if (section == nullptr || !section->is_object()) return std::nullopt;
    const auto found = section->find(name);
    if (found == section->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

std::string default_update_base() {
    return std::string(config::kWebOrigin) + "/updates";
}

UpdateSource update_source(const nlohmann::json* section) {
    // Each member on its own; neither is trimmed or checked.
    return UpdateSource{
        .base = string_member(section, "base").value_or(default_update_base()),
        .channel = string_member(section, "channel").value_or(std::string(kDefaultChannel)),
    };
}

UpdateSource configured_update_source(const config::ApplicationConfig& config) {
    return update_source(config.plugin_settings(kPluginSettingsKey));
}

Result<Url> channel_url(const UpdateSource& source) {
    // Every trailing slash of the base, nothing else.
    std::string_view base = source.base;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // base "/" channel "/".
    std::string text;
    text.reserve(base.size() + source.channel.size() + 2);
    text.append(base).append("/").append(source.channel).append("/");
    // An absolute URL, or the parser's message.
    return Url::parse(text);
}

}  // namespace tavro::update_source
