/*
 * Maps the vault's error names to their page strings and builds the JSON record the page reads. It
 * also holds the two conversions that wrap a file operation's text, or a blocking job that threw,
 * as UnknownError records. serialize_dk_error is the one place the record's shape is fixed, and
 * to_json reuses it.
 */
#include "identity/device_keys/device_key_error.h"

#include <exception>
#include <string>

#include "base/json_reader.h"

namespace tavro::identity {

std::string_view to_string(DeviceKeyErrorName name) {
    switch (name) {
        case DeviceKeyErrorName::InvalidName:
            return "InvalidName";
        case DeviceKeyErrorName::InvalidInput:
            return "InvalidInput";
        case DeviceKeyErrorName::KeyUnavailable:
            return "KeyUnavailable";
        case DeviceKeyErrorName::OperationError:
            return "OperationError";
        case DeviceKeyErrorName::UnknownError:
            return "UnknownError";
        case DeviceKeyErrorName::PrfUnsupported:
            return "PrfUnsupported";
    }
    // Reached only for a value outside the enumerators, such as a cast byte; it answers like
    // UnknownError.
    return "UnknownError";
}

nlohmann::ordered_json serialize_dk_error(const DeviceKeyError& error) {
    // Inserted in ascending order of the names, which is the order the page reads them in.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // An unset code is left out entirely, not written as null.
    if (error.code) out["code"] = *error.code;
    out["message"] = error.message;
    out["name"] = to_string(error.name);
    return out;
}

void to_json(nlohmann::ordered_json& out, const DeviceKeyError& error) {
    out = serialize_dk_error(error);
}

DeviceKeyError io_error_to_dk_error(std::string_view display_text) {
    return {DeviceKeyErrorName::UnknownError, std::string(display_text), std::nullopt};
}

DeviceKeyError join_error_to_dk_error(std::uint64_t task_id, std::exception_ptr error) {
    std::string message = "task " + std::to_string(task_id) + " panicked";
    try {
        // A null exception_ptr, or a thrown value not derived from std::exception, gives the bare
        // text. Task 7 throwing runtime_error("boom") gives: task 7 panicked with message "boom".
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        message += " with message " + json::quote_for_message(thrown.what());
    } catch (...) {
        // Nothing to quote: the bare text says that it panicked.
    }
    return {DeviceKeyErrorName::UnknownError, std::move(message), std::nullopt};
}

}  // namespace tavro::identity
