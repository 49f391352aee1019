/*
 * Turns the page's unpadded base64url text for one argument into bytes, refusing it by byte length
 * before any decoding. Both refusals are "InvalidInput" records naming the argument.
 */
#include "identity/device_keys/binary_argument.h"

#include <string>

namespace tavro::identity {

DeviceKeyResult<std::vector<std::uint8_t>> decode_b64url_arg(std::string_view key,
                                                             std::string_view text,
                                                             std::size_t cap) {
    // 1.
    if (text.size() > cap) {
        // With the salt cap of 344, a text of 345 bytes is refused here without being decoded.
        return device_key_failure(DeviceKeyErrorName::InvalidInput,
                                  std::string(key) + " is too large");
    }
    // 2.
    auto bytes = base64::decode_url(text);
    if (!bytes) {
        return device_key_failure(DeviceKeyErrorName::InvalidInput,
                                  std::string(key) + " is not unpadded base64url");
    }
    // 3.
    return std::move(*bytes);
}

}  // namespace tavro::identity
