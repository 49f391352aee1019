// SIGINT and SIGTERM as termination requests, with real signals raised in this process (in death
// tests where the process is meant to end).
#include "platform/linux/termination_signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace tavro::platform_linux {
namespace {

using namespace std::chrono_literals;

// Waits (briefly) for the watcher's thread to report.
bool wait_until(const std::atomic<int>& value, int expected) {
    // Polls every 5 ms up to 1000 times, about five seconds at most, then reports whether the
    // expected value arrived.
    for (int i = 0; i < 1000 && value.load() != expected; ++i) std::this_thread::sleep_for(5ms);
    return value.load() == expected;
}

// A fresh watcher for each signal. The callback runs on the watcher's thread, hence the polling.
// stop must come before the next iteration, since a second watch would otherwise be refused.
TEST(TerminationSignals, TheFirstRequestIsReportedWithItsSignal) {
    for (int signal_number : {SIGTERM, SIGINT}) {
        TerminationSignals signals;
        std::atomic<int> reported = 0;
        ASSERT_TRUE(signals.watch([&](int got) { reported = got; }).has_value());
        std::raise(signal_number);
        EXPECT_TRUE(wait_until(reported, signal_number)) << signal_number;
        signals.stop();
    }
}

// While the first watcher is active a second one is refused; after first.stop() the same second
// object can watch.
TEST(TerminationSignals, OnlyOneWatcherAtATime) {
    TerminationSignals first;
    TerminationSignals second;
    ASSERT_TRUE(first.watch([](int) {}).has_value());
    EXPECT_FALSE(second.watch([](int) {}).has_value());
    first.stop();
    EXPECT_TRUE(second.watch([](int) {}).has_value());
}

TEST(TerminationSignalsDeathTest, ASecondRequestEndsTheProcessAtOnce) {
    // Death tests re-run the binary in the threadsafe style because the watcher has started a
    // thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Either signal after either: the user who asks twice is not kept waiting.
    for (auto [first, second] :
         {std::pair{SIGTERM, SIGTERM}, std::pair{SIGINT, SIGTERM}, std::pair{SIGTERM, SIGINT}}) {
        // The first signal is reported. Waiting for it makes sure the second one is a later
        // request, and that one must kill the process with its own signal rather than reach
        // _Exit(0).
        EXPECT_EXIT(
            {
                TerminationSignals signals;
                std::atomic<int> reported = 0;
                (void)signals.watch([&](int got) { reported = got; });
                std::raise(first);
                wait_until(reported, first);
                std::raise(second);
                std::_Exit(0);  // not reached
            },
            ::testing::KilledBySignal(second), "");
    }
}

// After stop, SIGTERM must take its former default action and kill the process. Exit code 3 would
// show the callback still installed.
TEST(TerminationSignalsDeathTest, StoppingGivesTheFormerActionBack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TerminationSignals signals;
            (void)signals.watch([](int) { std::_Exit(3); });
            signals.stop();
            std::raise(SIGTERM);
            std::_Exit(0);  // not reached
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

// SIGINT is ignored before watching. Exit code 7 means the callback never saw it within 100 ms,
// and 8 means it did.
TEST(TerminationSignalsDeathTest, ASignalIgnoredAtTheStartStaysIgnored) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::signal(SIGINT, SIG_IGN);
            TerminationSignals signals;
            std::atomic<int> reported = 0;
            (void)signals.watch([&](int got) { reported = got; });
            std::raise(SIGINT);
            std::this_thread::sleep_for(100ms);
            signals.stop();
            std::_Exit(reported.load() == 0 ? 7 : 8);
        },
        ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace tavro::platform_linux
