// The browser's return from a native sign-in, handed to the waiting flow.
//
// A return reaches the sign-in by two roads: deep-link routing offers every URL to
// `take_sign_in_return` (the assembly registers it as the `SignInReturnHandler` state, so routing
// knows nothing of the sign-in), and the loopback listener rebuilds the URL of each request and
// calls the `LoopbackReturnCallback` that `forward_loopback_return` made. Both end in
// `on_sign_in_return`, which stores the code in the flow and, when the flow took it, tells the page
// ("tavro://identity-callback" {"flow"}) and brings the main window forward.
//
// Ownership: nothing is kept here; the flow lives in the App's `SignInState`. The callback holds a
// weak handle of the App, so a listener never keeps the App alive.
// Threads: any. Deep-link routing calls from the main thread, the listener's connections from
// runtime workers, several at once; the state serialises them.
// Errors: none come back; a refused return answers false and raises the warning
// kIgnoredSignInReturnMessage (target kSignInLogTarget, no field).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/url.h"
#include "runtime/app.h"

namespace tavro::identity {

inline constexpr std::string_view kIdentityCallbackEvent = "tavro://identity-callback";
// The target log readers filter the sign-in's diagnostics by; it keeps the name it has always had.
inline constexpr std::string_view kSignInLogTarget = "tavro_app::native_signin";
inline constexpr std::string_view kIgnoredSignInReturnMessage =
    "ignored a sign-in return that is not for the pending sign-in";

// Handles one browser return, in this order:
//   1. without a registered `SignInState`: false, nothing else;
//   2. the code is offered to the flow (record_sign_in_return);
//   3. taken: {"flow": flow} is emitted as kIdentityCallbackEvent to every page, the main window is
//      brought forward (the state's settings say how); true;
//   4. refused: the warning; false.
bool on_sign_in_return(App& app, std::string_view flow, std::string_view code);

// The loopback listener's way in: (flow, code) → whether the flow took the code.
using LoopbackReturnCallback = std::function<bool(std::string_view flow, std::string_view code)>;

// A callback that runs `on_sign_in_return` on `app`; it answers false once the App is gone.
[[nodiscard]] std::shared_ptr<const LoopbackReturnCallback> forward_loopback_return(
    const AppHandle& app);

// Deep-link routing's way in: when `url` is a sign-in return (parse_sign_in_return), hands it to
// `on_sign_in_return` and answers true, whether or not the flow took it; false for any other URL,
// which routing then reads as a route.
bool take_sign_in_return(App& app, const Url& url);

}  // namespace tavro::identity
