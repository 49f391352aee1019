// Coroutine vocabulary shared by every asynchronous module: the awaitable type, a sleep, and the
// bridge from a callback API (platform dialogs, the credential store) into a coroutine.
//
// Everything here runs inside coroutines on the asynchronous runtime (async_runtime.h). Completions
// that arrive on a foreign thread are posted back to the awaiting coroutine's executor, so a
// coroutine always resumes on a runtime worker.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <utility>

namespace tavro {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

// Waits for `duration`. A cancelled wait ends early without an error; a loop that sleeps checks its
// own reason to go on.
inline Awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

namespace detail {

// Resumes an asio completion handler with `value` on the handler's own executor, from any thread.
template <class Handler, class... Values>
void post_completion(Handler handler, Values... values) {
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(executor,
                      [handler = std::move(handler), ... values = std::move(values)]() mutable {
                          std::move(handler)(std::move(values)...);
                      });
}

}  // namespace detail

// Calls `start(done)` and waits until `done(value)` is called, from any thread, exactly once. When
// `done` is dropped without being called the coroutine never resumes and is destroyed with the
// runtime; a backend must therefore always answer.
template <class T, class Start>
Awaitable<T> await_callback(Start start) {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
        [start = std::move(start)](auto handler) mutable {
            start(std::move_only_function<void(T)>([handler = std::move(handler)](T value) mutable {
                detail::post_completion(std::move(handler), std::move(value));
            }));
        },
        boost::asio::use_awaitable);
}

}  // namespace tavro
