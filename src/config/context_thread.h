// The context thread: the start-up context is built on a thread of its own with an 8 MiB stack,
// which the main thread starts and joins at once, before the application is built.
//
// `load_context_or_exit` is what start-up calls. It never returns without a context: when the
// system refuses the thread it ends the process with "unable to create thread with 8MiB stack:
// {cause}", and when building fails (an error or an exception) it writes "the generated start-up
// context failed during creation: {cause}"; both on standard error, both with exit code 101.
//
// `run_context_thread` is the same without the exit, for tests. Call either from the main thread,
// once, before other threads exist; the builder runs alone on the new thread and shares nothing
// with the caller but its result.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/errors.h"
#include "config/application_context.h"

namespace tavro::config {

inline constexpr std::size_t kContextThreadStackSize = 8 * 1024 * 1024;
inline constexpr int kContextFailureExitCode = 101;

using ContextBuilder = std::function<Result<ApplicationContext>()>;

struct ContextThreadError {
    enum class Kind { ThreadNotStarted, BuildFailed };
    Kind kind;
    std::string message;  // the whole line to report, without a newline
};

[[nodiscard]] std::expected<ApplicationContext, ContextThreadError> run_context_thread(
    ContextBuilder builder, std::size_t stack_size = kContextThreadStackSize);

[[nodiscard]] ApplicationContext load_context_or_exit(ContextBuilder builder = generated_context);

}  // namespace tavro::config
