// Errors as values.
//
// Every fallible function returns `Result<T>` (an std::expected whose error is a display text) or, when
// a caller needs a machine-readable name or code, an expected of a typed error record. Messages read
// "context: cause"; `with_context` builds them so that the separator is the same everywhere.
//
// TAVRO_TRY(expr) unwraps an expected or returns its error from the enclosing function; inside a
// coroutine use TAVRO_CO_TRY, which uses co_return. Both evaluate `expr` once.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tavro {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

// An error value of any expected<_, std::string>, so that `return fail("...")` reads as a sentence.
[[nodiscard]] inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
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

// GNU statement expressions keep TRY a single expression, as in the codebases we take after.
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
