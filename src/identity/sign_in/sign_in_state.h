// What one step of a native sign-in leaves for the next: the prepared sign-in (made by
// identity_sign_in_prepare, taken by identity_sign_in_start) and the one active flow (installed by
// start, given the browser's code by a return, signed for and released by identity_sign_in_finish).
//
// A sign-in runs in four steps that reach the shell at different moments, and the native side never
// talks to the identity service itself: the front end posts the bodies. `SignInState` is the managed
// state (command argument `state`) that carries the secrets between the steps:
//   - `prepared`: at most one `PreparedSignIn`, the code verifier, the Ed25519 signing key and the
//     stop signal of its loopback listener;
//   - `active_flow`: at most one `SignInFlow`, which a browser return may give its hand-off code
//     once, and which lives at most 600 s from start (kFlowLifetime; at exactly 600 s it is still
//     valid).
// The listener of a sign-in is told to stop (`LoopbackStop`) whenever its record leaves the state:
// replaced by a newer prepare or start, refused by start, released by finish, or found expired by a
// return. An accepted return does not stop it: the browser still fetches its signed-in page.
//
// Ownership: the App owns the state for the life of the process. Secrets (the verifier, the
// hand-off code, the signing seed) live in SecretBytes and are wiped when their record or a copy of
// it is destroyed; the signing key is shared by a flow and its finishing copy and wiped when the
// last of them goes. The flow id is not secret.
// Threads: any. Each operation holds one of the two locks only for its checks, copies and swaps,
// never both at once and never across an await; a stop is signalled under the lock (signalling
// never blocks). A lock whose holder failed inside is poisoned for good and read as "the state is
// unavailable" (Guarded<T>): the operations never fail hard because of it.
// Errors: take_flow_for_finish answers kSignInStateUnavailableText or kNoSignInWaitingText; the
// other operations answer bool or nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/errors.h"
#include "base/secret_bytes.h"
#include "runtime/app.h"
#include "runtime/guarded.h"
#include "runtime/task_handle.h"

namespace tavro::identity {

inline constexpr std::chrono::seconds kFlowLifetime{600};

inline constexpr std::string_view kSignInStateUnavailableText = "sign-in state unavailable";
inline constexpr std::string_view kNoSignInWaitingText =
    "No sign-in is waiting for this flow. Start again.";

// The platform the prepare body names; the identity service tells the desktop platforms apart by it.
inline constexpr std::string_view kSignInPlatform = "linux";

// The bounds of one loopback listener.
struct LoopbackLimits {
    // Reading a request head, and again writing its answer, each get this long.
    std::chrono::milliseconds connection_limit{5000};
    // The listener stops accepting this long after it started, whatever the flow does.
    std::chrono::milliseconds lifetime{600'000};
    // Connections held at once, so that no local program can spend the process's descriptors
    // through the listener. One accepted beyond them is served too: the connection that has waited
    // longest for its head is closed to make room. A browser uses a few.
    std::size_t max_connections = 64;
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// What a sign-in needs from its surroundings; the assembly fills the window call, tests the rest.
struct SignInSettings {
    // The 39-byte context label of the finish signature (config/services.json).
    std::string finish_label;
    std::string platform{kSignInPlatform};
    // The flows' clock (monotonic); tests turn it by hand.
    MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
    LoopbackLimits loopback{};
    // Brings the main window to the user after an accepted return (unminimize, show, focus); any
    // thread. Empty: nothing is brought forward.
    std::function<void(App&)> show_main_window;
};

// The settings of the program: the configured finish label, the platform's name, the steady clock
// and the listener's bounds above; the caller adds the window call.
[[nodiscard]] SignInSettings default_sign_in_settings();

// The one-shot stop signal of a loopback listener, shared by the sign-in record that owns the
// listener and the copies of it. Signalling cancels the listener's task (task_handle.h): a waiting
// listener stops at once, a busy one at its next wait, and it then closes its port; connections it
// already accepted run on to their own end. Signalling never blocks and may be repeated; dropping
// the last reference does not signal. Any thread.
class LoopbackStop {
public:
    explicit LoopbackStop(TaskHandle listener) : listener_(std::move(listener)) {}

    void signal() const { listener_.cancel(); }
    // True once the listener's task has ended (its port is closed).
    [[nodiscard]] bool listener_ended() const { return listener_.done(); }

private:
    TaskHandle listener_;
};

using SharedLoopbackStop = std::shared_ptr<const LoopbackStop>;
using SharedSigningKey = std::shared_ptr<const crypto::Ed25519KeyPair>;

// The text of a secret that holds ASCII (a verifier, a hand-off code), without copying it.
[[nodiscard]] std::string_view secret_text(const SecretBytes& secret);

// Stored by prepare, taken by start.
struct PreparedSignIn {
    // 43 characters: unpadded base64url of 32 random bytes.
    SecretBytes code_verifier;
    SharedSigningKey signing_key;
    // Only when prepare started a loopback listener.
    SharedLoopbackStop stop;
};

// Installed by start; the record a browser return and the finish work on.
struct SignInFlow {
    // The identity service's flow id: a token of 43 characters.
    std::string flow_id;
    SecretBytes code_verifier;
    // The code of the accepted browser return; none until then.
    std::optional<SecretBytes> handoff_code;
    std::chrono::steady_clock::time_point started;
    SharedSigningKey signing_key;
    SharedLoopbackStop stop;
    // While identity_sign_in_finish works on a copy: a second finish and every return are refused.
    bool finishing = false;

    // A full copy: the secrets duplicated (and wiped with the copy), the key and the stop shared.
    [[nodiscard]] SignInFlow copy() const;
};

class SignInState {
public:
    explicit SignInState(SignInSettings settings);

    [[nodiscard]] const SignInSettings& settings() const { return settings_; }
    // The flows' clock.
    [[nodiscard]] std::chrono::steady_clock::time_point now() const { return settings_.clock(); }

    Guarded<std::optional<SignInFlow>> active_flow;
    Guarded<std::optional<PreparedSignIn>> prepared;

private:
    SignInSettings settings_;
};

// True when the flow is older than kFlowLifetime at `now` (an age below zero counts as zero).
[[nodiscard]] bool is_expired(const SignInFlow& flow, std::chrono::steady_clock::time_point now);

// Gives `code` to the active flow `flow`; true when stored. In this order:
//   1. a poisoned lock, or no flow: false;
//   2. an expired flow, whichever flow the return names: its listener is told to stop and the flow
//      is destroyed; false;
//   3. another flow id (compared byte for byte), a code already taken, a finish under way, or a
//      code that is not a 43-character token: false, nothing changed;
//   4. otherwise the code is stored: true.
bool record_sign_in_return(SignInState& state, std::string_view flow, std::string_view code);

// Marks the flow `flow` as finishing and answers a full copy of it. Refused with
// kSignInStateUnavailableText when the lock is poisoned, and with kNoSignInWaitingText when no
// flow is active, it is another flow, it has no code yet, a finish is under way or it has expired
// (an expired flow stays in place and its listener is not told to stop).
[[nodiscard]] Result<SignInFlow> take_flow_for_finish(SignInState& state, std::string_view flow);

// Removes the flow `flow` when it is the active one and tells its listener to stop; otherwise (or
// with a poisoned lock) does nothing.
void release_flow(SignInState& state, std::string_view flow);

// Installs `flow` as the active flow; an older one is told to stop and destroyed. False when the
// lock is poisoned: `flow` is then destroyed, and stopping its listener is left to the caller.
[[nodiscard]] bool install_flow(SignInState& state, SignInFlow flow);

}  // namespace tavro::identity
