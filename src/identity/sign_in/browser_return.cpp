#include "identity/sign_in/browser_return.h"

#include <nlohmann/json.hpp>
#include <string>

#include "base/diagnostics.h"
#include "identity/sign_in/sign_in_state.h"
#include "identity/sign_in_return.h"

namespace tavro::identity {

bool on_sign_in_return(App& app, std::string_view flow, std::string_view code) {
    auto state = app.try_state<SignInState>();
    if (state == nullptr) return false;
    if (!record_sign_in_return(*state, flow, code)) {
        warn(kSignInLogTarget, kIgnoredSignInReturnMessage);
        return false;
    }
    // Outside the state's lock: emitting and the window call only post to the main thread.
    nlohmann::ordered_json payload;
    payload["flow"] = std::string(flow);
    app.emit(kIdentityCallbackEvent, payload);
    if (state->settings().show_main_window) state->settings().show_main_window(app);
    return true;
}

std::shared_ptr<const LoopbackReturnCallback> forward_loopback_return(const AppHandle& app) {
    return std::make_shared<const LoopbackReturnCallback>(
        [weak = WeakAppHandle(app)](std::string_view flow, std::string_view code) {
            auto strong = weak.lock();
            return strong != nullptr && on_sign_in_return(*strong, flow, code);
        });
}

bool take_sign_in_return(App& app, const Url& url) {
    auto sign_in = parse_sign_in_return(url);
    if (!sign_in) return false;
    // Whether the flow takes the code changes nothing for routing: a return is never a route.
    (void)on_sign_in_return(app, sign_in->flow, sign_in->code);  // routing is the same either way
    return true;
}

}  // namespace tavro::identity
