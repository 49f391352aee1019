/*
 * Defines sleep_for, which waits on a steady timer made on the calling coroutine's own executor.
 */
#include "runtime/awaitable.h"

namespace tavro {

Awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace tavro
