#include "config/context_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

#include "base/files.h"

namespace tavro::config {
namespace {

// What the thread receives and hands back; the main thread reads it only after the join.
struct ThreadSlot {
    ContextBuilder builder;
    std::optional<Result<ApplicationContext>> result;
};

void* context_thread_main(void* arg) {
    auto* slot = static_cast<ThreadSlot*>(arg);
    // An exception must not leave the thread (that would terminate the process without our line).
    try {
        slot->result.emplace(slot->builder());
    } catch (const std::exception& error) {
        slot->result.emplace(fail(std::string("panicked: ") + error.what()));
    } catch (...) {
        slot->result.emplace(fail("panicked"));
    }
    slot->builder = nullptr;
    return nullptr;
}

std::string thread_error_line(int code) {
    return files::os_failure("unable to create thread with 8MiB stack", code);
}

}  // namespace

std::expected<ApplicationContext, ContextThreadError> run_context_thread(ContextBuilder builder,
                                                                         std::size_t stack_size) {
    ThreadSlot slot{.builder = std::move(builder), .result = std::nullopt};
    // A thread with the given stack, named after its work.
    pthread_attr_t attributes;
    if (const int code = pthread_attr_init(&attributes); code != 0) {
        return std::unexpected(ContextThreadError{ContextThreadError::Kind::ThreadNotStarted,
                                                  thread_error_line(code)});
    }
    int code = pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t thread{};
    if (code == 0) code = pthread_create(&thread, &attributes, &context_thread_main, &slot);
    pthread_attr_destroy(&attributes);
    if (code != 0) {
        return std::unexpected(ContextThreadError{ContextThreadError::Kind::ThreadNotStarted,
                                                  thread_error_line(code)});
    }
    pthread_setname_np(thread, "tavro-context");
    // Wait for it at once; it is the only other thread.
    pthread_join(thread, nullptr);
    // Its result.
    if (!slot.result || !*slot.result) {
        const std::string cause = slot.result ? slot.result->error() : "no result";
        return std::unexpected(
            ContextThreadError{ContextThreadError::Kind::BuildFailed,
                               "the generated start-up context failed during creation: " + cause});
    }
    return std::move(**slot.result);
}

ApplicationContext load_context_or_exit(ContextBuilder builder) {
    auto context = run_context_thread(std::move(builder));
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().message.c_str());
        std::fflush(stderr);
        std::exit(kContextFailureExitCode);
    }
    return std::move(*context);
}

}  // namespace tavro::config
