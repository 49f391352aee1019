// The passkey commands: passkey_get and passkey_create, and passkey_inapp_supported.
//
// This platform runs no native passkey ceremony. passkey_get and passkey_create take the page's
// request as a text, do not read it, and refuse it with the error record `PasskeyError`
// {"message": "Native passkeys are Android, iOS and macOS only", "name": "NotSupportedError"};
// passkey_inapp_supported answers false. Only the road's refusal of a missing or mistyped
// "requestJson" is a plain message.
//
// The page receives a `PasskeyError` as a JSON object whose members are in ascending order of
// their names: "message", "name", then "reason" only when one is set (never on this platform).
//
// No state, no lock. passkey_get and passkey_create run as tasks on the async runtime;
// passkey_inapp_supported is answered in place on the main thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commands/product_router.h"

namespace tavro::identity {

struct PasskeyError {
    std::string name;
    std::string message;
    std::optional<std::string> reason;

    friend bool operator==(const PasskeyError&, const PasskeyError&) = default;
};

// "NotSupportedError", "Native passkeys are Android, iOS and macOS only", no reason.
[[nodiscard]] PasskeyError passkey_not_supported_error();

// The record as the page receives it.
[[nodiscard]] nlohmann::ordered_json serialize_passkey_error(const PasskeyError& error);
void to_json(nlohmann::ordered_json& out, const PasskeyError& error);

void register_passkey_commands(commands::ProductRouter& router);

}  // namespace tavro::identity
