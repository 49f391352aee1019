#include "runtime/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavro {
namespace {

TEST(Guarded, GuardGivesTheValueAndReleasesTheLock) {
    Guarded<std::vector<int>> guarded;
    {
        auto lock = guarded.lock();
        ASSERT_TRUE(lock);
        (*lock)->push_back(7);
    }
    auto again = guarded.lock();
    ASSERT_TRUE(again);
    EXPECT_EQ(**again, std::vector<int>{7});
}

TEST(Guarded, AnExceptionThroughTheGuardPoisonsForGood) {
    Guarded<int> guarded(std::in_place, 1);
    try {
        auto lock = guarded.lock();
        ASSERT_TRUE(lock);
        **lock = 2;
        throw std::runtime_error("half done");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(guarded.is_poisoned());
    EXPECT_FALSE(guarded.lock());
    // Still poisoned: the lock was released after answering, and stays refused.
    EXPECT_FALSE(guarded.lock());
}

TEST(Guarded, AGuardMadeDuringUnwindingPoisonsOnlyOnANewException) {
    // A destructor that runs while an exception is already in flight may take the lock; finishing
    // normally there must not poison it.
    Guarded<int> guarded;
    struct TakesLockOnUnwind {
        Guarded<int>& guarded;
        ~TakesLockOnUnwind() {
            auto lock = guarded.lock();
            if (lock) **lock = 5;
        }
    };
    try {
        TakesLockOnUnwind taker{guarded};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(guarded.is_poisoned());
    auto lock = guarded.lock();
    ASSERT_TRUE(lock);
    EXPECT_EQ(**lock, 5);
}

TEST(Guarded, ExplicitPoisonByTheHolder) {
    Guarded<std::string> guarded;
    {
        auto lock = guarded.lock();
        ASSERT_TRUE(lock);
        lock->poison();
    }
    EXPECT_FALSE(guarded.lock());
}

TEST(Guarded, MutualExclusionAcrossThreads) {
    Guarded<long> guarded;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                auto lock = guarded.lock();
                ++**lock;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(**guarded.lock(), 80000);
}

}  // namespace
}  // namespace tavro
