#include "identity/passkey/passkey_commands.h"

#include <string>

#include "runtime/app.h"
#include "runtime/awaitable.h"
#include "runtime/command_call.h"

namespace tavro::identity {

namespace {

// The request is never parsed, measured or kept: there is nothing to hand it to.
Awaitable<CommandReply> passkey_get(AppHandle, std::string) {
    co_return CommandReply::record(serialize_passkey_error(passkey_not_supported_error()));
}

Awaitable<CommandReply> passkey_create(AppHandle, std::string) {
    co_return CommandReply::record(serialize_passkey_error(passkey_not_supported_error()));
}

CommandReply passkey_inapp_supported() {
    return CommandReply::value(CommandJson(false));
}

}  // namespace

PasskeyError passkey_not_supported_error() {
    return {"NotSupportedError", "Native passkeys are Android, iOS and macOS only", std::nullopt};
}

nlohmann::ordered_json serialize_passkey_error(const PasskeyError& error) {
    // Inserted in ascending order of the names, which is the order the page reads them in.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["message"] = error.message;
    out["name"] = error.name;
    if (error.reason) out["reason"] = *error.reason;
    return out;
}

void to_json(nlohmann::ordered_json& out, const PasskeyError& error) {
    out = serialize_passkey_error(error);
}

void register_passkey_commands(commands::ProductRouter& router) {
    router.add<"passkey_get">(&passkey_get);
    router.add<"passkey_create">(&passkey_create);
    router.add<"passkey_inapp_supported">(&passkey_inapp_supported);
}

}  // namespace tavro::identity
