// A blocking pool with one thread, held by the test until it lets it go: work queued behind it
// waits, as work waits for a free thread of a busy pool. The hold ends on release(), at the
// latest after a safety net of minutes (so a road that waited for the pool still comes back, too
// late), and with the object.
//
// Thread-safety: release() from any thread. The pool must have exactly one thread for the hold
// to keep everything else out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "runtime/blocking_pool.h"

namespace tavro::testing {

class HeldPool {
public:
    // Returns once the pool's thread is held.
    explicit HeldPool(BlockingPool& pool,
                      std::chrono::seconds safety_net = std::chrono::seconds(240))
        : state_(std::make_shared<State>()) {
        EXPECT_EQ(pool.max_threads(), 1u) << "other threads of the pool would not be held";
        const bool submitted = pool.submit([state = state_, safety_net] {
            std::unique_lock lock(state->mutex);
            state->holding = true;
            state->changed.notify_all();
            state->changed.wait_for(lock, safety_net, [&] { return state->released; });
        });
        EXPECT_TRUE(submitted);
        if (!submitted) return;
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [this] { return state_->holding; });
    }
    ~HeldPool() { release(); }
    HeldPool(const HeldPool&) = delete;
    HeldPool& operator=(const HeldPool&) = delete;

    void release() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    // Shared with the pool's job, which may still be leaving when the test is over.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tavro::testing
