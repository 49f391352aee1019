// identity_sign_in_start: the second sign-in step. The front end has posted the prepare body to the
// identity service and passes its answer here; the command checks the answer against the prepared
// sign-in, turns that into the one active flow and opens the hand-off page in the system browser.
//
// The answer (argument `answer`, any JSON value; one that is not an object has none of these):
//   "flow_id"            a 43-character token;
//   "verification_code"  exactly six ASCII digits;
//   "handoff_url"        a page of the service's web origin (https, the web host, default port)
//                        with the path "/auth/identity/app", no query (not even an empty one), no
//                        user name or password, and a fragment whose form-encoded pairs are exactly
//                        ("flow", the answer's flow id) then ("ticket", a 43-character token).
// The checks run in that order; the first failure decides the message. The prepared sign-in is
// taken out of the state first, whatever follows: after any failure a new prepare is needed, and
// its listener has been stopped.
//
// Ownership: the flow goes to the state; the verification code is answered, never stored.
// Threads: the command runs as a task of the runtime; the opener is called on that task's thread,
// with no lock held.
// Errors, in the order they are checked: kNoSignInPreparedText, kUnexpectedFlowText,
// kUnexpectedCodeText, kInvalidLinkText, kNotOurLinkText, kSignInStateUnavailableText (the flow
// cannot be installed: its listener is stopped and the browser is not opened), "Could not open the
// browser: {}" (the new flow is released again and its listener stopped).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/url.h"
#include "identity/sign_in/sign_in_state.h"
#include "runtime/app.h"
#include "runtime/awaitable.h"
#include "runtime/command_call.h"

namespace tavro::identity {

inline constexpr std::string_view kNoSignInPreparedText = "No sign-in was prepared. Start again.";
inline constexpr std::string_view kUnexpectedFlowText = "Unexpected sign-in flow.";
inline constexpr std::string_view kUnexpectedCodeText = "Unexpected sign-in verification code.";
inline constexpr std::string_view kInvalidLinkText = "The sign-in link is not valid.";
inline constexpr std::string_view kNotOurLinkText = "The sign-in link is not a Tavro link.";
inline constexpr std::string_view kOpenBrowserContext = "Could not open the browser";

// The path of the hand-off page on the service's web origin.
inline constexpr std::string_view kHandoffPath = "/auth/identity/app";
inline constexpr std::size_t kVerificationCodeLength = 6;

// A checked answer: what the start answers and the link it opens (as the URL parser writes it).
struct AcceptedSignIn {
    std::string flow_id;
    std::string verification_code;
    Url handoff_link;
};

// In this order; the first failure decides:
//   1. the prepared sign-in is taken out of the state (none: kNoSignInPreparedText); every later
//      failure stops its listener and wipes it;
//   2. "flow_id" (kUnexpectedFlowText);
//   3. "verification_code" (kUnexpectedCodeText);
//   4. "handoff_url" parses as an absolute URL (kInvalidLinkText);
//   5. the link has the shape above (kNotOurLinkText);
//   6. the new flow is built, its start read from the state's clock;
//   7. it is installed in place of any older flow (a poisoned lock: kSignInStateUnavailableText).
[[nodiscard]] Result<AcceptedSignIn> accept_sign_in_answer(SignInState& state,
                                                           const CommandJson& answer);

// The command: {"flow_id", "verification_code"} in that order, the answer's texts unchanged.
[[nodiscard]] Awaitable<CommandReply> identity_sign_in_start(AppHandle app,
                                                             std::shared_ptr<SignInState> state,
                                                             CommandJson answer);

}  // namespace tavro::identity
