// The error record of every command of the device-key vault, `DeviceKeyError`, and the conversions
// that turn the vault's failures into it.
//
// A record carries one of six names, for the page to branch on, and a message for people; `code`
// is never set by the vault but is kept so a record read back elsewhere loses nothing. The page
// receives the record as a JSON object whose members are in ascending order of their names:
// "code" (only when set), "message", "name" — {"message":"a store name is 1 to 64
// characters","name":"InvalidName"}.
//
// Plain values; every function is pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace tavro::identity {

enum class DeviceKeyErrorName : std::uint8_t {
    InvalidName,     // a store name breaks the name rules
    InvalidInput,    // an argument is too long, not unpadded base64url, or a request is malformed
    KeyUnavailable,  // no wrapping key is available
    OperationError,  // a sealed value does not open
    UnknownError,    // the data folder, a file operation or a blocking job failed
    PrfUnsupported,  // no passkey PRF on this platform
};

// "InvalidName", "InvalidInput", ...
[[nodiscard]] std::string_view to_string(DeviceKeyErrorName name);

struct DeviceKeyError {
    DeviceKeyErrorName name = DeviceKeyErrorName::UnknownError;
    std::string message;
    std::optional<std::string> code;

    friend bool operator==(const DeviceKeyError&, const DeviceKeyError&) = default;
};

template <class T>
using DeviceKeyResult = Result<T, DeviceKeyError>;
using DeviceKeyStatus = Result<void, DeviceKeyError>;

[[nodiscard]] inline std::unexpected<DeviceKeyError> device_key_failure(DeviceKeyErrorName name,
                                                                        std::string message) {
    return std::unexpected(DeviceKeyError{name, std::move(message), std::nullopt});
}

// The record as the page receives it (members in ascending order of their names).
[[nodiscard]] nlohmann::ordered_json serialize_dk_error(const DeviceKeyError& error);
// The same, for CommandReply::record and CommandReply::from.
void to_json(nlohmann::ordered_json& out, const DeviceKeyError& error);

// "UnknownError" with the display text of a failed file operation ("write {path}: {cause}").
[[nodiscard]] DeviceKeyError io_error_to_dk_error(std::string_view display_text);

// "UnknownError" for blocking job number `task_id` that ended by throwing `error`: "task {id}
// panicked with message \"{what}\"" (the text quoted with escapes), or "task {id} panicked" for an
// exception that carries no text.
[[nodiscard]] DeviceKeyError join_error_to_dk_error(std::uint64_t task_id,
                                                    std::exception_ptr error);

}  // namespace tavro::identity
