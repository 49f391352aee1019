// The main-thread executor: posts work to the platform's main loop from any thread and lets a
// coroutine run one step there and come back with the result.
//
// Tasks posted here run one at a time, in the order they were posted, on the main thread (window,
// tray and webview work happens only there). A task posted after the main loop has ended is
// dropped.
//
// Ownership: App owns one (App::main_thread()); it refers to the platform's MainLoop, which
// outlives it. Thread-safety: every method is callable from any thread.
#pragma once

#include <boost/asio/async_result.hpp>
#include <source_location>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/async_runtime.h"
#include "runtime/awaitable.h"
#include "runtime/platform.h"

namespace tavro {

class MainThread {
public:
    explicit MainThread(platform::MainLoop& loop) : loop_(loop) {}

    void post(platform::MainTask task) { loop_.post(std::move(task)); }
    // Runs `task` at once on the main thread, or posts it there from elsewhere.
    void run_or_post(platform::MainTask task) { platform::run_or_post(loop_, std::move(task)); }
    [[nodiscard]] bool is_current() const { return loop_.is_main_thread(); }

    // The check of a function whose contract says "main thread" (platform::assert_main_thread):
    // a debug build stops a call from any other thread, naming the function.
    void assert_current(std::source_location where = std::source_location::current()) const {
        platform::assert_main_thread(loop_, where);
    }

    // Runs `fn` on the main thread and resumes the coroutine (on its own executor) with fn's value;
    // an exception of `fn` is rethrown into the coroutine. If the main loop has ended, the
    // coroutine never resumes and is destroyed with the runtime.
    template <class F>
    Awaitable<std::invoke_result_t<F&>> run(F fn) {
        using T = std::invoke_result_t<F&>;
        using Outcome = detail::BlockingOutcome<T>;
        Outcome outcome = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                               void(Outcome)>(
            [this, &fn](auto handler) {
                loop_.post([handler = std::move(handler), fn = std::move(fn)]() mutable {
                    detail::post_completion(std::move(handler), detail::run_job(fn));
                });
            },
            boost::asio::use_awaitable);
        if (outcome.value.index() == 2) std::rethrow_exception(std::get<2>(outcome.value));
        if constexpr (!std::is_void_v<T>) co_return std::move(std::get<1>(outcome.value));
    }

private:
    platform::MainLoop& loop_;
};

}  // namespace tavro
