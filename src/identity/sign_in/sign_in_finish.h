// identity_sign_in_finish: the last native sign-in step. After the browser's return was taken and
// the page told, the front end asks for the finish body of its flow; the shell answers it signed
// with the key that prepare made, and the sign-in ends: the flow leaves the state and its loopback
// listener is told to stop. The front end posts the body to the identity service itself.
//
// The signed message: the finish label (39 bytes, the state's setting, which the identity service
// verifies under), the flow id's bytes, one 0x00 byte, then SHA-256 of the hand-off code's bytes
// (115 bytes for a 43-character flow id). The signature is pure Ed25519 over it.
//
// The body, its members in ascending byte order of their names:
//   {"client_signature_b64": the signature (unpadded base64url, 86 characters),
//    "code_verifier": the flow's verifier, "flow_id": the flow id, "handoff_code": the return's code}
//
// Threads: the command runs as a task of the runtime and never waits; the state's lock is held only
// to take the flow's copy and to release the flow, and the signing works on the copy.
// Errors: kSignInStateUnavailableText, kNoSignInWaitingText (no flow, another flow, no return yet,
// a finish under way, a flow older than 600 s: nothing changes then); "sign-in finish: {}" should
// the signature itself fail, which also ends the sign-in.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "identity/sign_in/sign_in_state.h"
#include "runtime/awaitable.h"
#include "runtime/command_call.h"

namespace tavro::identity {

// The bytes the finish signature covers.
[[nodiscard]] Result<std::vector<std::uint8_t>> finish_message(std::string_view finish_label,
                                                               std::string_view flow_id,
                                                               std::string_view handoff_code);

// The finish body of a flow that holds a hand-off code (as take_flow_for_finish hands it out).
// Changes no state.
[[nodiscard]] Result<nlohmann::json> build_finish_body(const SignInFlow& flow,
                                                       std::string_view finish_label);

// The command: {"body": the finish body}, in this order:
//   1. take_flow_for_finish (a refusal is answered, and nothing changes);
//   2. the body, built from the copy outside the lock;
//   3. release_flow: the flow goes and its listener is told to stop;
//   4. the answer; the copy is wiped as it goes.
[[nodiscard]] Awaitable<CommandReply> identity_sign_in_finish(std::shared_ptr<SignInState> state,
                                                              std::string flow);

}  // namespace tavro::identity
