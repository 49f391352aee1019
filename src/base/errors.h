// Errors as values.
//
// Every fallible function returns `Result<T>`: an std::expected whose error is a display text
// ("context: cause"; `with_context` builds them so the separator is the same everywhere). `Result`
// is marked [[nodiscard]] through its type, so a caller that drops an outcome without looking is a
// compile error; a deliberate discard is written `(void)call();` with its reason beside it.
//
// Where a caller must branch on the kind of a failure, the error is a record of facts, never a text
// to be parsed, and travels as `Result<T, Record>`:
//
//     struct TransferError {
//         enum class Phase : std::uint8_t { Resolve, Connect, Tls, Send, Receive };
//         Phase phase;              // where it failed
//         int curl_code = 0;        // the library's own code
//         int os_error = 0;         // errno, 0 when the system did not fail
//         std::string message;      // "context: cause", for people and logs
//     };
//     Result<Answer, TransferError> send(const Request& request);
//
//     auto answer = send(request);
//     if (!answer && answer.error().phase == TransferError::Phase::Resolve) ...  // a fact, not text
//
// A record carries its display text in `message` (the `ErrorRecord` concept), so the layer where
// the kind stops mattering passes it on with `as_text`. TAVRO_TRY passes any error up unchanged.
//
// TAVRO_TRY(expr) unwraps a result or returns its error from the enclosing function; inside a
// coroutine use TAVRO_CO_TRY, which uses co_return. Both evaluate `expr` once.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tavro {

template <class T, class E = std::string>
class [[nodiscard]] Result : public std::expected<T, E> {
    using Base = std::expected<T, E>;

public:
    using Base::Base;
    Result(const Base& other) : Base(other) {}  // NOLINT: implicit, like the alias it replaced
    Result(Base&& other) : Base(std::move(other)) {}  // NOLINT: implicit, as above

    // Equal to a value when it holds an equal value. Spelled out: std::expected's own comparison
    // with "any other value" would take the Result itself for that value and never finish.
    template <class U>
    requires(!std::is_void_v<T> && !std::is_base_of_v<Base, U>) friend bool operator==(
        const Result& result, const U& value) {
        return result.has_value() && *result == value;
    }
};

using Status = Result<void>;

// An error record: the facts a caller branches on, and the display text in `message`.
template <class E>
concept ErrorRecord = requires(const E& error) {
    { error.message } -> std::convertible_to<std::string_view>;
};

// An error value of any expected<_, std::string>, so that `return fail("...")` reads as a sentence.
[[nodiscard]] inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

// The outcome with a record's display text in place of the record.
template <class T, ErrorRecord E>
[[nodiscard]] Result<T> as_text(Result<T, E> outcome) {
    if (!outcome) return fail(std::string(outcome.error().message));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*outcome);
    }
}

// "context: cause".
[[nodiscard]] inline std::string with_context(std::string_view context, std::string_view cause) {
    std::string out;
    out.reserve(context.size() + 2 + cause.size());
    out.append(context);
    out.append(": ");
    out.append(cause);
    return out;
}

// Wraps the error of `result` (if any) with a context; passes a value through untouched.
template <class T>
[[nodiscard]] Result<T> context(std::string_view ctx, Result<T> result) {
    if (!result) return fail(with_context(ctx, result.error()));
    return result;
}

}  // namespace tavro

// GNU statement expressions keep TRY a single expression, usable inside a larger one.
#define TAVRO_TRY(expr)                                                   \
    ({                                                                    \
        auto&& tavro_try_result_ = (expr);                                \
        if (!tavro_try_result_) [[unlikely]]                              \
            return std::unexpected(std::move(tavro_try_result_).error()); \
        std::move(tavro_try_result_).value();                             \
    })

#define TAVRO_CO_TRY(expr)                                                   \
    ({                                                                       \
        auto&& tavro_try_result_ = (expr);                                   \
        if (!tavro_try_result_) [[unlikely]]                                 \
            co_return std::unexpected(std::move(tavro_try_result_).error()); \
        std::move(tavro_try_result_).value();                                \
    })
