#include "identity/sign_in/sign_in_state.h"

#include <utility>

#include "config/service_hosts.h"
#include "identity/sign_in_return.h"

namespace tavro::identity {

namespace {

SecretBytes secret_copy(std::string_view text) {
    return SecretBytes::copy_of({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Takes the flow out of its slot and tells its listener to stop, under the caller's lock; the
// caller's scope then destroys (and so wipes) what it took.
std::optional<SignInFlow> take_and_stop(std::optional<SignInFlow>& slot) {
    std::optional<SignInFlow> taken = std::exchange(slot, std::nullopt);
    if (taken && taken->stop) taken->stop->signal();
    return taken;
}

}  // namespace

SignInSettings default_sign_in_settings() {
    SignInSettings settings;
    settings.finish_label = std::string(config::kSignInFinishLabel);
    return settings;
}

std::string_view secret_text(const SecretBytes& secret) {
    return {reinterpret_cast<const char*>(secret.data()), secret.size()};
}

SignInFlow SignInFlow::copy() const {
    SignInFlow copied{
        .flow_id = flow_id,
        .code_verifier = code_verifier.duplicate(),
        .handoff_code = std::nullopt,
        .started = started,
        .signing_key = signing_key,
        .stop = stop,
        .finishing = finishing,
    };
    if (handoff_code) copied.handoff_code = handoff_code->duplicate();
    return copied;
}

SignInState::SignInState(SignInSettings settings) : settings_(std::move(settings)) {}

bool is_expired(const SignInFlow& flow, std::chrono::steady_clock::time_point now) {
    // A clock that reads earlier than the start gives an age of zero, never a negative one.
    if (now <= flow.started) return false;
    return now - flow.started > kFlowLifetime;
}

bool record_sign_in_return(SignInState& state, std::string_view flow, std::string_view code) {
    const auto now = state.now();
    auto slot = state.active_flow.lock();
    if (!slot) return false;
    std::optional<SignInFlow>& active = **slot;
    if (!active) return false;
    // Expiry is looked at before the flow id: a return naming any flow clears an expired one and
    // closes its listener.
    if (is_expired(*active, now)) {
        (void)take_and_stop(active);  // the expired flow is only ended
        return false;
    }
    if (active->flow_id != flow) return false;
    // Only the first return is taken, and none while a finish works on the flow.
    if (active->handoff_code || active->finishing) return false;
    if (!is_token43(code)) return false;
    active->handoff_code = secret_copy(code);
    return true;
}

Result<SignInFlow> take_flow_for_finish(SignInState& state, std::string_view flow) {
    const auto now = state.now();
    auto slot = state.active_flow.lock();
    if (!slot) return fail(std::string(kSignInStateUnavailableText));
    std::optional<SignInFlow>& active = **slot;
    if (!active || active->flow_id != flow || !active->handoff_code || active->finishing) {
        return fail(std::string(kNoSignInWaitingText));
    }
    // An expired flow is left where it is; the next return or start clears it.
    if (is_expired(*active, now)) return fail(std::string(kNoSignInWaitingText));
    active->finishing = true;
    return active->copy();
}

void release_flow(SignInState& state, std::string_view flow) {
    auto slot = state.active_flow.lock();
    if (!slot) return;
    std::optional<SignInFlow>& active = **slot;
    if (!active || active->flow_id != flow) return;
    (void)take_and_stop(active);  // the cancelled flow is only ended
}

bool install_flow(SignInState& state, SignInFlow flow) {
    auto slot = state.active_flow.lock();
    if (!slot) return false;
    std::optional<SignInFlow>& active = **slot;
    // The replaced flow's listener stops and its secrets are wiped while the lock is held.
    std::optional<SignInFlow> replaced = take_and_stop(active);
    active = std::move(flow);
    return true;
}

}  // namespace tavro::identity
