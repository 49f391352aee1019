/*
 * Describes how PushTag is read from JSON and answers every push command with an error record,
 * because this platform has no push service. register_push_commands binds the four coroutines in
 * the product router under their command names.
 */
#include "shell/push.h"

#include <utility>

namespace tavro::shell {

// The field table is a function-local static, built once on the first call and reused after that.
// Only muted and muted_until are marked to take their defaults when they are absent.
const json::RecordFields<PushTag>& PushTag::json_fields() {
    static const json::RecordFields<PushTag> fields{
        "PushTag",
        {
            json::field<&PushTag::tag>("tag"),
            json::field<&PushTag::title>("title"),
            json::field<&PushTag::route>("route"),
            json::field<&PushTag::muted>("muted", json::WhenAbsent::UseDefault),
            json::field<&PushTag::muted_until>("muted_until", json::WhenAbsent::UseDefault),
        }};
    return fields;
}

void to_json(nlohmann::ordered_json& out, const PushError& error) {
    // Resetting `out` to an empty object drops anything it held before, so the record holds
    // exactly code and then message, in insertion order.
    out = nlohmann::ordered_json::object();
    out["code"] = error.code;
    out["message"] = error.message;
}

PushError make_push_not_supported() {
    return PushError{"NotSupported", "Push notifications are Android-only"};
}

Awaitable<CommandReply> push_register(AppHandle) {
    co_return CommandReply::record(make_push_not_supported());
}

Awaitable<CommandReply> push_unregister(AppHandle) {
    co_return CommandReply::record(make_push_not_supported());
}

Awaitable<CommandReply> push_set_tags(AppHandle, std::vector<PushTag> entries) {
    // A list over the limit is refused as invalid before anything else is said.
    if (entries.size() > kMaxPushTags) {
        co_return CommandReply::record(PushError{"Invalid", "too many conversations"});
    }
    // Otherwise the platform has nothing to set them on.
    co_return CommandReply::record(make_push_not_supported());
}

Awaitable<CommandReply> push_take_launch_target(AppHandle) {
    co_return CommandReply::record(make_push_not_supported());
}

void register_push_commands(commands::ProductRouter& router) {
    router.add<"push_register">(&push_register);
    router.add<"push_unregister">(&push_unregister);
    router.add<"push_set_tags">(&push_set_tags);
    router.add<"push_take_launch_target">(&push_take_launch_target);
}

}  // namespace tavro::shell
