// Coroutine vocabulary shared by every asynchronous module: the awaitable type, a sleep, and the
// bridge from a callback API (platform dialogs, the credential store) into a coroutine.
//
// Everything here runs inside coroutines on the asynchronous runtime (async_runtime.h). Completions
// that arrive on a foreign thread are posted back to the awaiting coroutine's executor, so a
// coroutine always resumes on a runtime worker.
//
// Cancellation (TaskHandle::cancel, task_handle.h): sleep_for and await_callback end at once when
// their task is cancelled, throwing boost::system::system_error (operation_aborted). By default
// every later await of a cancelled task throws the same before it starts, so a task cannot go on by
// accident; a coroutine that must finish a step awaits
// `boost::asio::this_coro::throw_if_cancelled(false)` first.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavro {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

// Waits for `duration`. Cancelling the task ends the wait early with operation_aborted (an
// exception), so the code after the wait does not run for a stopped task.
// (Defined out of line: g++ 12 names the temporaries of an inline coroutine's frame differently in
// each translation unit, so link-time optimisation would meet several unlike frames of one function.)
Awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// The cancellation point of a loop that computes between awaits. It yields to the runtime once (a
// cancellation requested from another thread is delivered on the task's strand, which a loop that
// never suspends would hold), then looks at the task's cancellation:
//
//   for (;;) {
//       const bool cancelled = co_await is_cancelled();
//       if (cancelled) break;
//       compute_one_step();
//   }
//
// (Await into a variable: g++ 12 miscompiles a co_await inside an `if` or loop condition, and the
// coroutine crashes when it resumes.)
//
// With the default (awaits of a cancelled task throw) it answers false or throws operation_aborted,
// which ends the task as a normal stop; after `this_coro::throw_if_cancelled(false)` it answers
// true instead of throwing.
inline Awaitable<bool> is_cancelled() {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() == boost::asio::cancellation_type::none) co_return false;
    // The cancellation may have landed during the yield, after this await's own check.
    const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
    if (throws) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return true;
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

// One await_callback in flight: the coroutine's completion handler, taken by whichever comes first,
// the backend's answer or the task's cancellation.
template <class Handler>
struct CallbackWait {
    std::mutex mutex;
    std::optional<Handler> handler;

    std::optional<Handler> take() {
        std::lock_guard lock(mutex);
        return std::exchange(handler, std::nullopt);
    }
};

}  // namespace detail

// Calls `start(done)` and waits until `done(value)` is called, from any thread, at most once.
//
// Cancelling the task resumes the coroutine at once with operation_aborted (thrown); the backend
// keeps `done`, and its later call (or drop) does nothing. When `done` is dropped without being
// called the coroutine never resumes: it is destroyed, with what it holds, and its task ends
// silently. A backend must still answer or drop `done` before the runtime is destroyed.
template <class T, class Start>
Awaitable<T> await_callback(Start start) {
    using Signature = void(boost::system::error_code, std::optional<T>);
    std::optional<T> value =
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), Signature>(
            [&start](auto handler) {
                using Wait = detail::CallbackWait<decltype(handler)>;
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                auto wait = std::make_shared<Wait>();
                wait->handler.emplace(std::move(handler));
                if (slot.is_connected()) {
                    // Weak: the slot lives as long as the task's control block, and the handler
                    // (which owns the coroutine) must go when `done` does.
                    slot.assign([weak = std::weak_ptr<Wait>(wait)](
                                    boost::asio::cancellation_type type) {
                        constexpr auto kStops = boost::asio::cancellation_type::terminal |
                                                boost::asio::cancellation_type::partial;
                        if ((type & kStops) == boost::asio::cancellation_type::none) return;
                        auto wait = weak.lock();
                        if (wait == nullptr) return;
                        // Posted, never resumed inline: resuming clears this very slot handler.
                        if (auto handler = wait->take()) {
                            detail::post_completion(
                                std::move(*handler),
                                boost::system::error_code(boost::asio::error::operation_aborted),
                                std::optional<T>());
                        }
                    });
                }
                start(std::move_only_function<void(T)>([wait](T answer) {
                    if (auto handler = wait->take()) {
                        detail::post_completion(std::move(*handler), boost::system::error_code(),
                                                std::optional<T>(std::move(answer)));
                    }
                }));
            },
            boost::asio::use_awaitable);
    co_return std::move(*value);
}

}  // namespace tavro
