/*
 * Checks the content of a passkey PRF request after the JSON reader has shaped it.
 * validate_prf_request requires an exact RP ID match, then size-caps, decodes and bounds the salt
 * and the credential list. It stops at the first failure, and decode_allow_credentials checks each
 * ID.
 */
#include "identity/device_keys/prf_request.h"

#include <utility>

#include "config/service_hosts.h"
#include "identity/device_keys/binary_argument.h"

namespace tavro::identity {

namespace {

std::unexpected<DeviceKeyError> invalid_input(std::string message) {
    return device_key_failure(DeviceKeyErrorName::InvalidInput, std::move(message));
}

}  // namespace

// The field table is built once, on the first call, as a function-local static and then shared. An
// absent allowCredentials takes its default, an empty list.
const json::RecordFields<PrfRequest>& PrfRequest::json_fields() {
    static const json::RecordFields<PrfRequest> fields{
        "PrfRequest",
        {
            json::field<&PrfRequest::rp_id>("rpId"),
            json::field<&PrfRequest::salt>("salt"),
            json::field<&PrfRequest::allow_credentials>("allowCredentials",
                                                        json::WhenAbsent::UseDefault),
        }};
    return fields;
}

DeviceKeyResult<CheckedPrfRequest> validate_prf_request(const PrfRequest& request,
                                                        std::string_view allowed_rp_id) {
    // 1. Exactly the allowed host: no case folding, no trimming, no port, no trailing dot.
    if (request.rp_id != allowed_rp_id) {
        return invalid_input("RP ID " + request.rp_id + " is not allowed");
    }
    // 2.-3. The salt's text cap, then its decoding.
    std::vector<std::uint8_t> salt =
        TAVRO_TRY(decode_b64url_arg("salt", request.salt, kSaltTextCap));
    // 4.
    if (salt.empty() || salt.size() > kMaxSaltBytes) return invalid_input("salt is 1 to 256 bytes");
    // 5. Counted before any entry is decoded.
    if (request.allow_credentials.size() > kMaxCredentialIds) {
        return invalid_input("too many allowCredentials");
    }
    // 6.
    auto credential_ids = TAVRO_TRY(decode_allow_credentials(request.allow_credentials));
    // The rp_id here is the request's own text, which by step 1 equals allowed_rp_id.
    return CheckedPrfRequest{request.rp_id, std::move(salt), std::move(credential_ids)};
}

DeviceKeyResult<CheckedPrfRequest> validate_prf_request(const PrfRequest& request) {
    return validate_prf_request(request, config::kIdentityHost);
}

DeviceKeyResult<std::vector<std::vector<std::uint8_t>>> decode_allow_credentials(
    const std::vector<std::string>& texts) {
    std::vector<std::vector<std::uint8_t>> out;
    // When reached through validate_prf_request, the list is already capped at kMaxCredentialIds,
    // so this reservation stays small.
    out.reserve(texts.size());
    for (const std::string& text : texts) {
        std::vector<std::uint8_t> id =
            TAVRO_TRY(decode_b64url_arg("allowCredentials", text, kCredentialIdTextCap));
        // The decoded length is held to 1..kMaxCredentialIdBytes; the text cap only bounds the
        // decoding work.
        if (id.empty() || id.size() > kMaxCredentialIdBytes) {
            return invalid_input("a credential ID is 1 to 1023 bytes");
        }
        out.push_back(std::move(id));
    }
    return out;
}

}  // namespace tavro::identity
