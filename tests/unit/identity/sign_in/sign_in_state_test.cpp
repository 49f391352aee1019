// The sign-in flow's life in `SignInState`: a browser return taken once, the finish's exclusive
// copy, the release, the 600-second lifetime on a clock the test turns, and poisoned locks.
#include "identity/sign_in/sign_in_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/crypto.h"

namespace tavro::identity {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// All three tokens are 43 characters long, so each refusal below comes from the flow they name or
// the state of that flow, not from their length. The one exception is the code "short", which is
// there to be refused for its shape.
const std::string kFlow = "AZaz09-_" + std::string(35, 'f');
const std::string kOtherFlow(43, 'o');
const std::string kCode(43, 'c');

// Reads the text's chars as unsigned bytes and hands them to SecretBytes::copy_of, so tests can
// write secrets as plain strings.
SecretBytes secret(std::string_view text) {
    return SecretBytes::copy_of({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// A hand-turned clock: the flows' time is the epoch plus what the test added.
struct ManualClock {
    // The counter sits behind a shared_ptr, and each clock handed out captures its own copy of
    // that pointer. So every clock sees later advance() calls, and one read from another thread
    // touches only an atomic. The counter starts at zero, so time is the clock's epoch until the
    // test advances it.
    std::shared_ptr<std::atomic<Clock::duration::rep>> ticks =
        std::make_shared<std::atomic<Clock::duration::rep>>(0);

    // The returned function loads the counter each time it is called. A flow's age therefore
    // follows advance() calls made after the state was built.
    MonotonicClock clock() const {
        return [ticks = ticks] { return Clock::time_point(Clock::duration(ticks->load())); };
    }
    void advance(Clock::duration by) { ticks->fetch_add(by.count()); }
};

class SignInStateTest : public ::testing::Test {
protected:
    // settings() reads clock_, which is declared before state_ and so is already built here.
    // Swapping the two declarations would hand the state a clock built from an unconstructed
    // member.
    SignInStateTest() : state_(settings()) {}

    SignInSettings settings() const {
        SignInSettings settings = default_sign_in_settings();
        settings.clock = clock_.clock();
        return settings;
    }

    // Installs a waiting flow started now.
    void start_flow(const std::string& flow_id = kFlow) {
        // Each flow gets a freshly generated key held through a shared_ptr. The copy test below
        // compares these pointers, not key bytes.
        auto key = crypto::Ed25519KeyPair::generate();
        ASSERT_TRUE(key.has_value());
        // A flow installed with no handoff_code and finishing false is the waiting flow that
        // record_sign_in_return accepts. Its start is state_.now(), so its age is measured on the
        // manual clock.
        ASSERT_TRUE(install_flow(
            state_, SignInFlow{.flow_id = flow_id,
                               .code_verifier = secret(std::string(43, 'v')),
                               .handoff_code = std::nullopt,
                               .started = state_.now(),
                               .signing_key =
                                   std::make_shared<const crypto::Ed25519KeyPair>(std::move(*key)),
                               .stop = nullptr,
                               .finishing = false}));
    }

    // The finish's refusal, or "taken" when the finish was let in.
    std::string finish_refusal(const std::string& flow_id) {
        // A successful take also marks the held flow finishing, so this helper changes the state
        // as well as reporting.
        auto copy = take_flow_for_finish(state_, flow_id);
        return copy ? "taken" : copy.error();
    }

    // A lock that cannot be had (see the poisoned case) counts as no flow, as does an empty slot.
    bool flow_present() {
        auto slot = state_.active_flow.lock();
        return slot.has_value() && (*slot)->has_value();
    }

    ManualClock clock_;
    SignInState state_;
};

// The order matters: with no flow, a return is refused. With a flow, a return is refused for
// another id or a malformed code. Then the first good return is taken, and every later one is
// refused, even with a different code. The finish copy still carries the first code.
TEST_F(SignInStateTest, AReturnIsTakenOnceForTheWaitingFlowOnly) {
    EXPECT_FALSE(record_sign_in_return(state_, kFlow, kCode)) << "no flow yet";
    start_flow();
    EXPECT_FALSE(record_sign_in_return(state_, kOtherFlow, kCode));
    EXPECT_FALSE(record_sign_in_return(state_, kFlow, "short"));
    EXPECT_TRUE(record_sign_in_return(state_, kFlow, kCode));
    EXPECT_FALSE(record_sign_in_return(state_, kFlow, kCode)) << "only the first return";
    EXPECT_FALSE(record_sign_in_return(state_, kFlow, std::string(43, 'd')));
    auto copy = take_flow_for_finish(state_, kFlow);
    ASSERT_TRUE(copy.has_value()) << copy.error();
    EXPECT_EQ(secret_text(*copy->handoff_code), kCode);
}

TEST_F(SignInStateTest, FinishingIsExclusiveAndReleaseEndsTheFlow) {
    start_flow();
    // A flow that has had no browser return is not yet waiting for a finish. So the refusal is the
    // same text as for no flow at all.
    EXPECT_EQ(finish_refusal(kFlow), kNoSignInWaitingText) << "no return";
    ASSERT_TRUE(record_sign_in_return(state_, kFlow, kCode));
    EXPECT_EQ(finish_refusal(kOtherFlow), kNoSignInWaitingText);
    auto copy = take_flow_for_finish(state_, kFlow);
    ASSERT_TRUE(copy.has_value());
    EXPECT_TRUE(copy->finishing);
    // The key is shared, not duplicated: the copy's pointer equals the one still held in the slot.
    EXPECT_EQ(copy->signing_key, (*state_.active_flow.lock())->value().signing_key);
    // While it finishes, neither a second finish nor a return gets in.
    EXPECT_EQ(finish_refusal(kFlow), kNoSignInWaitingText);
    EXPECT_FALSE(record_sign_in_return(state_, kFlow, kCode));
    // Release matches by flow id, so releasing kOtherFlow leaves the flow in place. Only releasing
    // kFlow empties the slot, after which nothing about that id is accepted.
    release_flow(state_, kOtherFlow);
    EXPECT_TRUE(flow_present()) << "another flow's release leaves this one";
    release_flow(state_, kFlow);
    EXPECT_FALSE(flow_present());
    EXPECT_EQ(finish_refusal(kFlow), kNoSignInWaitingText);
    EXPECT_FALSE(record_sign_in_return(state_, kFlow, kCode));
}

TEST_F(SignInStateTest, AFlowLivesSixHundredSecondsToTheNanosecond) {
    start_flow();
    // Age is exactly 600 s here, the last instant the flow is still valid.
    clock_.advance(600s);
    ASSERT_TRUE(record_sign_in_return(state_, kFlow, kCode)) << "at exactly 600 s it is valid";
    ASSERT_TRUE(take_flow_for_finish(state_, kFlow).has_value());
    release_flow(state_, kFlow);

    // This flow's start is state_.now(), which is already 600 s past the epoch. After advancing
    // 600 s + 1 ns, its age is 600 s + 1 ns, one nanosecond past the limit.
    start_flow();
    ASSERT_TRUE(record_sign_in_return(state_, kFlow, kCode));
    clock_.advance(600s + 1ns);
    // An expired flow is not finished, and stays where it is for the finish.
    EXPECT_EQ(finish_refusal(kFlow), kNoSignInWaitingText);
    EXPECT_TRUE(flow_present());
}

TEST_F(SignInStateTest, AReturnForAnyFlowClearsAnExpiredOne) {
    start_flow();
    clock_.advance(600s + 1ns);
    // Even a return naming a different flow clears the expired one: the slot is empty afterwards,
    // and kFlow can no longer be finished.
    EXPECT_FALSE(record_sign_in_return(state_, kOtherFlow, kCode));
    EXPECT_FALSE(flow_present());
    EXPECT_EQ(finish_refusal(kFlow), kNoSignInWaitingText);
}

// The flow starts at 1 h. A reading at 0 s would give a negative age, which counts as zero, so the
// flow is not expired. At 1 h + 600 s the age is exactly 600 s, still valid. One nanosecond later
// it is expired.
TEST_F(SignInStateTest, AClockReadingEarlierThanTheStartIsAnAgeOfZero) {
    SignInFlow flow;
    flow.started = Clock::time_point(1h);
    EXPECT_FALSE(is_expired(flow, Clock::time_point(0s)));
    EXPECT_FALSE(is_expired(flow, Clock::time_point(1h + 600s)));
    EXPECT_TRUE(is_expired(flow, Clock::time_point(1h + 600s + 1ns)));
}

TEST_F(SignInStateTest, APoisonedFlowLockIsTheStateUnavailable) {
    start_flow();
    {
        auto slot = state_.active_flow.lock();
        ASSERT_TRUE(slot.has_value());
        // The guard is dropped at the end of the block, before the calls below lock the slot
        // again.
        slot->poison();
    }
    EXPECT_FALSE(record_sign_in_return(state_, kFlow, kCode));
    // A poisoned lock gives its own refusal text rather than the no-sign-in text, so a caller can
    // tell a broken state from an absent flow.
    EXPECT_EQ(finish_refusal(kFlow), kSignInStateUnavailableText);
    release_flow(state_, kFlow);  // does nothing, and does not fail
    // The flow's other fields stay at their defaults. Install is refused because the lock is
    // poisoned.
    SignInFlow refused;
    refused.flow_id = kFlow;
    EXPECT_FALSE(install_flow(state_, std::move(refused)));
}

TEST_F(SignInStateTest, ACopyDuplicatesTheSecretsAndSharesTheKey) {
    start_flow();
    ASSERT_TRUE(record_sign_in_return(state_, kFlow, kCode));
    auto copy = take_flow_for_finish(state_, kFlow);
    ASSERT_TRUE(copy.has_value());
    // The slot stays locked while held is read, so the comparison sees the flow as it is stored.
    auto slot = state_.active_flow.lock();
    const SignInFlow& held = (*slot)->value();
    // Separate buffers: wiping the copy's leaves the flow's intact, and the other way round.
    EXPECT_NE(copy->code_verifier.data(), held.code_verifier.data());
    EXPECT_NE(copy->handoff_code->data(), held.handoff_code->data());
    EXPECT_EQ(secret_text(copy->code_verifier), secret_text(held.code_verifier));
    EXPECT_EQ(copy->signing_key, held.signing_key);
}

}  // namespace
}  // namespace tavro::identity
