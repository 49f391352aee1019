// The FIFO of coroutines waiting for an asynchronous lock; shared by AsyncMutex and AsyncRwLock.
//
// A waiter lives in the frame of the waiting coroutine. It waits on a one-slot concurrent channel
// made on its own executor, so a wake-up from any thread resumes it there, and a waiter still
// suspended at runtime shutdown is destroyed together with the io_context (the channel's pending
// operation belongs to it), never leaked.
//
// The waker sends on the channel while it holds the lock's own mutex, and a woken waiter takes that
// mutex once before its frame (and channel) can go away, so a send never outlives its channel.
//
// Internal to the runtime module: use AsyncMutex / AsyncRwLock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <deque>
#include <mutex>

namespace tavro::detail {

enum class LockMode { Shared, Exclusive };

struct LockWaiter {
    LockWaiter(const boost::asio::any_io_executor& executor, LockMode wanted)
        : channel(executor, 1), mode(wanted) {}

    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
    LockMode mode;
    // Set, under the lock's own mutex, when the lock was handed to this waiter.
    bool granted = false;
};

}  // namespace tavro::detail
