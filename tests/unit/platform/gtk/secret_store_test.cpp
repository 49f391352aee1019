// The credential store's own life: it ends whenever its owner ends it, however soon after it was
// made. (What it does with the Secret Service is tested against the real gnome-keyring, in the
// session key's tests.)
#include "platform/gtk/secret_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tavro::platform_gtk {
namespace {

// A store ended at once, before its thread has begun to serve: ending it waits for that thread,
// which must then stop as soon as it starts rather than serve for ever. Made and ended a few
// hundred times, so that some of the ends come before the thread runs; a watchdog turns a hang into
// a failure.
TEST(SecretServiceStoreLife, AStoreEndedAsSoonAsItIsMadeEnds) {
    constexpr int kRounds = 300;
    std::atomic<int> ended = 0;
    std::thread rounds([&ended] {
        for (int round = 0; round < kRounds; ++round) {
            { SecretServiceStore store; }
            ended.fetch_add(1);
        }
    });
    // A guard against a hang, not a measure: 300 stores end in well under a second.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ended.load() < kRounds && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended.load() < kRounds) {
        rounds.detach();  // blocked for good in the store's end; the process ends it
        FAIL() << "a store that was ended never ended (round " << ended.load() << ")";
    }
    rounds.join();
}

}  // namespace
}  // namespace tavro::platform_gtk
