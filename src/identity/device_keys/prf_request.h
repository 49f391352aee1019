// The passkey PRF request the page sends to dk_passkey_prf, and its checks.
//
// `PrfRequest` is read by the strict reader in two forms: an object {"rpId", "salt",
// "allowCredentials"?} (other members ignored; an absent "allowCredentials" is an empty list, a
// null one is refused) or an array [rpId, salt] / [rpId, salt, allowCredentials]. Type, shape and
// presence faults are the reader's argument errors; `validate_prf_request` then checks the content.
// Sizes are checked before anything is decoded, and decoding stops at the first bad entry, so a
// hostile request costs no more than its text.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "identity/device_keys/device_key_error.h"

namespace tavro::identity {

inline constexpr std::size_t kMaxSaltBytes = 256;
inline constexpr std::size_t kMaxCredentialIds = 64;
inline constexpr std::size_t kMaxCredentialIdBytes = 1023;

struct PrfRequest {
    std::string rp_id;
    std::string salt;                            // unpadded base64url
    std::vector<std::string> allow_credentials;  // unpadded base64url each, in the caller's order

    static const json::RecordFields<PrfRequest>& json_fields();
};

// A request that passed every check.
struct CheckedPrfRequest {
    std::string rp_id;
    std::vector<std::uint8_t> salt;
    std::vector<std::vector<std::uint8_t>> credential_ids;
};

// Checks a request in this order, the first failure deciding (all "InvalidInput"):
//   1. rpId is `allowed_rp_id` byte for byte    "RP ID {rpId} is not allowed"
//   2. the salt text is at most 344 bytes       "salt is too large"
//   3. the salt is unpadded base64url           "salt is not unpadded base64url"
//   4. the salt is 1 to 256 bytes               "salt is 1 to 256 bytes"
//   5. at most 64 credential IDs                "too many allowCredentials"
//   6. each credential ID, by decode_allow_credentials.
// Without `allowed_rp_id`, the identity service's host is the one allowed.
[[nodiscard]] DeviceKeyResult<CheckedPrfRequest> validate_prf_request(
    const PrfRequest& request, std::string_view allowed_rp_id);
[[nodiscard]] DeviceKeyResult<CheckedPrfRequest> validate_prf_request(const PrfRequest& request);

// The decoded IDs in order, or the error of the first entry that fails: a text over 1368 bytes
// ("allowCredentials is too large"), one that is not unpadded base64url ("allowCredentials is not
// unpadded base64url"), an ID not of 1 to 1023 bytes ("a credential ID is 1 to 1023 bytes").
[[nodiscard]] DeviceKeyResult<std::vector<std::vector<std::uint8_t>>> decode_allow_credentials(
    const std::vector<std::string>& texts);

}  // namespace tavro::identity
