#include "identity/sign_in/sign_in_finish.h"

#include <utility>

#include "base/base64.h"
#include "base/crypto.h"

namespace tavro::identity {

namespace {

constexpr std::string_view kFinishContext = "sign-in finish";

}  // namespace

Result<std::vector<std::uint8_t>> finish_message(std::string_view finish_label,
                                                 std::string_view flow_id,
                                                 std::string_view handoff_code) {
    const crypto::Sha256Digest code_digest = TAVRO_TRY(crypto::sha256(handoff_code));
    std::vector<std::uint8_t> message;
    message.reserve(finish_label.size() + flow_id.size() + 1 + code_digest.size());
    message.insert(message.end(), finish_label.begin(), finish_label.end());
    message.insert(message.end(), flow_id.begin(), flow_id.end());
    message.push_back(0x00);
    message.insert(message.end(), code_digest.begin(), code_digest.end());
    return message;
}

Result<nlohmann::json> build_finish_body(const SignInFlow& flow, std::string_view finish_label) {
    if (!flow.handoff_code || !flow.signing_key) return fail("the flow has no browser return");
    const std::string_view code = secret_text(*flow.handoff_code);
    const std::vector<std::uint8_t> message =
        TAVRO_TRY(finish_message(finish_label, flow.flow_id, code));
    const crypto::Ed25519Signature signature = TAVRO_TRY(flow.signing_key->sign(message));
    // A sorted object: the members go out in ascending byte order of their names.
    nlohmann::json body;
    body["client_signature_b64"] = base64::encode_url(signature);
    body["code_verifier"] = std::string(secret_text(flow.code_verifier));
    body["flow_id"] = flow.flow_id;
    body["handoff_code"] = std::string(code);
    return body;
}

Awaitable<CommandReply> identity_sign_in_finish(std::shared_ptr<SignInState> state,
                                                std::string flow) {
    // 1. The flow's copy, marked finishing; a refusal changes nothing.
    auto copy = take_flow_for_finish(*state, flow);
    if (!copy) co_return CommandReply::message(copy.error());
    // 2. The body, from the copy, outside the lock.
    auto body = build_finish_body(*copy, state->settings().finish_label);
    // 3. The sign-in ends: the flow goes and its listener stops (also when signing failed, which
    //    would leave a flow that no finish could take again).
    release_flow(*state, flow);
    if (!body) co_return CommandReply::message(with_context(kFinishContext, body.error()));
    // 4. The answer; the copy is wiped as the frame ends.
    nlohmann::json answer;
    answer["body"] = std::move(*body);
    co_return CommandReply::value(answer);
}

}  // namespace tavro::identity
