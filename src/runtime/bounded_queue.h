// A bounded queue with several senders and one receiver, for handing messages from any thread to
// one consuming task.
//
// Senders never wait: `try_send` queues the value, or answers at once that the queue is full (it
// holds `capacity` values) or closed (the receiver is gone). Full and closed are told apart, so a
// caller can say "busy" for one and "gone" for the other.
//
// The receiver waits (`receive`) for the next value. Once every sender is gone it is handed what was
// queued before, then nullopt: the end of the queue. Dropping the receiver (or `close()`) closes the
// queue for the senders; what it still held is dropped with it.
//
// Senders are copyable handles (each copy counts as a sender); `reset()` lets one go early, and
// `end_queue()` ends the queue at once as if every sender had gone (a producer that knows the
// stream is over need not wait for the other handles to be dropped). The receiver is move-only. Both share the queue's state, which lives as long as the last of them.
//
// Thread-safety: any handle from any thread, each handle used by one thread at a time. `receive`
// runs in a coroutine on the asynchronous runtime; cancelling that coroutine ends the wait with
// operation_aborted (thrown) and loses nothing. A receiver suspended at runtime shutdown is destroyed
// with its io_context, as a lock waiter is (async_wait_queue.h).
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/awaitable.h"

namespace tavro {

enum class QueueOffer : std::uint8_t { Queued, Full, Closed };

template <class T>
class BoundedQueue {
    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& executor) : channel(executor, 1) {}
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
    };

    struct State {
        explicit State(std::size_t limit) : capacity(limit) {}

        // Under the mutex; wakes a waiting receiver, which leaves the list under the same mutex
        // before its channel goes away.
        void wake() {
            if (waiter == nullptr) return;
            (void)waiter->channel.try_send(boost::system::error_code());  // full: already woken
            waiter = nullptr;
        }

        std::mutex mutex;
        std::deque<T> values;
        const std::size_t capacity;
        std::size_t senders = 0;
        bool ended = false;  // by end_queue()
        bool receiver_open = true;
        Waiter* waiter = nullptr;
    };

public:
    class Sender {
    public:
        Sender() = default;
        Sender(const Sender& other) : state_(other.state_) { join(); }
        Sender& operator=(const Sender& other) {
            if (this != &other) {
                reset();
                state_ = other.state_;
                join();
            }
            return *this;
        }
        Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                reset();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Sender() { reset(); }

        // Queues `value` without waiting. On Full or Closed the value is dropped.
        QueueOffer try_send(T value) {
            if (state_ == nullptr) return QueueOffer::Closed;
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_open || state_->ended) return QueueOffer::Closed;
            if (state_->values.size() >= state_->capacity) return QueueOffer::Full;
            state_->values.push_back(std::move(value));
            state_->wake();
            return QueueOffer::Queued;
        }

        // This handle stops being a sender; the last one to go ends the queue for the receiver.
        void reset() {
            if (state_ == nullptr) return;
            {
                std::lock_guard lock(state_->mutex);
                if (--state_->senders == 0) state_->wake();
            }
            state_.reset();
        }

        // Ends the queue for everyone: the receiver is handed what is queued, then the end, and
        // every sender is told Closed from now on. This handle stops being a sender.
        void end_queue() {
            if (state_ == nullptr) return;
            {
                std::lock_guard lock(state_->mutex);
                state_->ended = true;
                state_->wake();
            }
            reset();
        }

        [[nodiscard]] explicit operator bool() const { return state_ != nullptr; }

    private:
        friend class BoundedQueue;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { join(); }
        void join() {
            if (state_ == nullptr) return;
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }

        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                close();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { close(); }

        // The next value in the order queued, or nullopt once every sender is gone and nothing is
        // left (also after close()).
        [[nodiscard]] Awaitable<std::optional<T>> receive() { return receive_from(state_); }

        // Closes the queue for the senders (from now on they are told Closed) and drops what it
        // held. Idempotent.
        void close() {
            if (state_ == nullptr) return;
            std::lock_guard lock(state_->mutex);
            state_->receiver_open = false;
            state_->values.clear();
        }

    private:
        friend class BoundedQueue;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

        // A coroutine of its own that holds the state: the wait does not depend on the handle.
        static Awaitable<std::optional<T>> receive_from(std::shared_ptr<State> state) {
            if (state == nullptr) co_return std::nullopt;
            const auto executor = co_await boost::asio::this_coro::executor;
            for (;;) {
                Waiter waiter(executor);
                {
                    std::lock_guard lock(state->mutex);
                    if (!state->values.empty()) {
                        T value = std::move(state->values.front());
                        state->values.pop_front();
                        co_return value;
                    }
                    if (state->senders == 0 || state->ended || !state->receiver_open) {
                        co_return std::nullopt;
                    }
                    state->waiter = &waiter;
                }
                WaitScope scope{*state, waiter};
                co_await waiter.channel.async_receive(boost::asio::use_awaitable);
            }
        }

        // Leaves the waiter slot however the wait ends.
        struct WaitScope {
            WaitScope(State& queue, Waiter& queue_waiter) : state(queue), waiter(queue_waiter) {}
            State& state;
            Waiter& waiter;
            WaitScope(const WaitScope&) = delete;
            WaitScope& operator=(const WaitScope&) = delete;
            ~WaitScope() {
                std::lock_guard lock(state.mutex);
                if (state.waiter == &waiter) state.waiter = nullptr;
            }
        };

        std::shared_ptr<State> state_;
    };

    // A new queue holding at most `capacity` values, with one sender and its receiver.
    [[nodiscard]] static std::pair<Sender, Receiver> create(std::size_t capacity) {
        auto state = std::make_shared<State>(capacity);
        Sender sender(state);
        return {std::move(sender), Receiver(std::move(state))};
    }
};

}  // namespace tavro
