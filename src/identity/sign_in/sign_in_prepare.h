// identity_sign_in_prepare: the first sign-in step. It chooses where the browser will come back to,
// makes the sign-in's two secrets and answers the body the front end posts to the identity service.
//
// The secrets: a code verifier for proof-key code exchange (only its S256 challenge leaves the
// process now; the verifier goes into the finish body) and an Ed25519 key pair (the public key goes
// into the body; the private key signs the finish and never leaves the process). Both are stored
// as the `PreparedSignIn` of `SignInState`, replacing an older one, whose listener is then stopped
// and whose secrets are wiped.
//
// The return: the loopback listener (loopback_server.h) unless the environment variable
// TAVRO_SIGNIN_SCHEME is exactly "1", which chooses the custom scheme ("inc.qorv.tavro:/auth/
// identity", a deep link). The variable is read afresh at every call.
//
// The body, its members in ascending byte order of their names:
//   {"client_public_key_b64": the public key (unpadded base64url, 43 characters),
//    "code_challenge": base64url(SHA-256(verifier)) (43 characters),
//    "create": the argument (false when absent or null),
//    "platform": the state's platform name,
//    "redirect_uri": the chosen return address}
//
// Threads: the command runs as a task of the runtime; it does not wait for anything. The lock of
// `prepared` is held only for the swap.
// Errors: "loopback: {}" with the system's text when the listener cannot be bound or its address
// read (nothing is stored then, and an older prepared sign-in keeps its listener); "sign-in keys:
// {}" when the random source fails (the new listener is stopped, nothing is stored).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "identity/sign_in/sign_in_state.h"
#include "runtime/app.h"
#include "runtime/awaitable.h"
#include "runtime/command_call.h"

namespace tavro::identity {

inline constexpr std::string_view kSignInSchemeVariable = "TAVRO_SIGNIN_SCHEME";
inline constexpr std::string_view kCustomSchemeRedirect = "inc.qorv.tavro:/auth/identity";
// The random bytes behind a verifier, and behind a signing seed.
inline constexpr std::size_t kVerifierEntropy = 32;

// "http://127.0.0.1:{port}/auth/identity".
[[nodiscard]] std::string loopback_redirect_uri(std::uint16_t port);

// base64url without padding of SHA-256 over the verifier's characters (RFC 7636, method S256).
[[nodiscard]] Result<std::string> code_challenge_s256(std::string_view verifier);

// Makes the verifier and the key pair, stores them with `stop` as the prepared sign-in (replacing
// an older one, whose listener is told to stop) and answers the body. With a poisoned lock the new
// record is not stored, its listener is told to stop, and the body is still answered.
[[nodiscard]] Result<nlohmann::json> build_prepare_body(SignInState& state, bool create,
                                                        std::string_view redirect_uri,
                                                        SharedLoopbackStop stop);

// The command: {"body": the prepare body}.
[[nodiscard]] Awaitable<CommandReply> identity_sign_in_prepare(AppHandle app,
                                                               std::shared_ptr<SignInState> state,
                                                               std::optional<bool> create);

}  // namespace tavro::identity
