// A reply that is given exactly once, by its type.
//
// `OnceReply<T>` owns a sink that takes one `T` and the default answer to give when no one answers.
// Answering consumes the handle: `operator()` takes an rvalue only (`std::move(reply)(answer)`), so
// a reply kept to be answered again does not compile. The first answer goes to the sink and spends
// the handle; a handle destroyed (or assigned over) while still pending gives the sink its default,
// so whoever waits on the other end is never left waiting. It is move-only; a moved-from handle is
// spent.
//
// A second answer (a spent handle answered again: moved from, answered, or answered from inside its
// own sink) is a mistake of its caller: a debug build stops there with a line on standard error; a
// release build ignores it.
//
// Thread-safety: one thread at a time; the handle may move between threads, and the sink runs on
// whichever thread answers (or drops) it.
// Errors: none of its own; a sink that throws while the handle is dropped is silenced, since a
// destructor must not throw.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <source_location>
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

    // Gives the answer, consuming the handle. A spent handle answered again stops a debug build.
    void operator()(T answer, std::source_location where = std::source_location::current()) && {
        if (!pending()) {
            answered_twice(where);
            return;
        }
        give(std::move(answer));
    }
    // An lvalue cannot answer: the handle must be moved into its answer (std::move(reply)(...)).
    void operator()(T answer,
                    std::source_location where = std::source_location::current()) & = delete;

    // False once an answer was given (or the handle was moved from).
    [[nodiscard]] bool pending() const { return sink_ != nullptr; }

private:
    void give(T answer) {
        // Taking the sink out first makes a later answer (or one from the destructor) find the
        // handle spent, even one the sink itself gives.
        Sink sink = std::exchange(sink_, nullptr);
        dropped_.reset();
        sink(std::move(answer));
    }

    static void answered_twice([[maybe_unused]] const std::source_location& where) {
#ifndef NDEBUG
        std::fprintf(stderr, "[once reply] %s (%s:%u) answered a reply that was already spent\n",
                     where.function_name(), where.file_name(), where.line());
        std::abort();
#endif
    }

    void answer_dropped() noexcept {
        if (!pending() || !dropped_) return;
        try {
            T dropped = std::move(*dropped_);
            give(std::move(dropped));
        } catch (...) {
        }
    }

    Sink sink_;
    std::optional<T> dropped_;
};

}  // namespace tavro
