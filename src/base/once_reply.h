// A reply that is given exactly once.
//
// `OnceReply<T>` owns a sink that takes one `T` and the default answer to give when no one answers:
// the first answer goes to the sink and spends the handle; a later answer is ignored; a handle
// destroyed (or assigned over) while still pending gives the sink its default, so whoever waits on
// the other end is never left waiting. It is move-only; a moved-from handle is spent.
//
// Thread-safety: one thread at a time; the handle may move between threads, and the sink runs on
// whichever thread answers (or drops) it.
// Errors: none of its own; a sink that throws while the handle is dropped is silenced, since a
// destructor must not throw.
#pragma once

#include <functional>
#include <optional>
#include <utility>

namespace tavro {

template <class T>
class OnceReply {
public:
    using Sink = std::move_only_function<void(T)>;

    OnceReply(Sink sink, T dropped) : sink_(std::move(sink)), dropped_(std::move(dropped)) {}
    ~OnceReply() { answer_dropped(); }

    OnceReply(OnceReply&& other) noexcept
        : sink_(std::exchange(other.sink_, nullptr)), dropped_(std::move(other.dropped_)) {}
    OnceReply& operator=(OnceReply&& other) noexcept {
        if (this == &other) return *this;
        // The reply this handle stood for is being dropped: it still owes its answer.
        answer_dropped();
        sink_ = std::exchange(other.sink_, nullptr);
        dropped_ = std::move(other.dropped_);
        return *this;
    }
    OnceReply(const OnceReply&) = delete;
    OnceReply& operator=(const OnceReply&) = delete;

    // Gives the answer; ignored once the handle is spent.
    void operator()(T answer) {
        // Taking the sink out first makes a second answer (or one from the destructor) a no-op,
        // even one the sink itself gives.
        Sink sink = std::exchange(sink_, nullptr);
        if (sink == nullptr) return;
        dropped_.reset();
        sink(std::move(answer));
    }

    // False once an answer was given (or the handle was moved from).
    [[nodiscard]] bool pending() const { return sink_ != nullptr; }

private:
    void answer_dropped() noexcept {
        if (!pending() || !dropped_) return;
        try {
            T dropped = std::move(*dropped_);
            (*this)(std::move(dropped));
        } catch (...) {
        }
    }

    Sink sink_;
    std::optional<T> dropped_;
};

}  // namespace tavro
