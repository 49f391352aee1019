// Fuzzes the reading and checking of dk_passkey_prf's request as the command road does it: the
// input is the JSON text of the "request" argument, parsed by the strict reader, read as a
// `PrfRequest` (object or array form) and checked. Every input must end in a value or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_reader.h"
#include "identity/device_keys/prf_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = tavro::json::parse(text);
    if (!value) return 0;
    auto request = tavro::json::from_value<tavro::identity::PrfRequest>(*value);
    if (!request) return 0;
    auto checked = tavro::identity::validate_prf_request(*request);
    if (checked && (checked->salt.empty() || checked->salt.size() > 256 ||
                    checked->credential_ids.size() > 64)) {
        __builtin_trap();  // a request past the checks must be within their limits
    }
    return 0;
}
