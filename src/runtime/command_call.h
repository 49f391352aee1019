// One command call of a page, on its way from the webview host to a command body and back.
//
// A `CommandCall` owns everything of the call: the name as the page wrote it, the payload (a JSON
// value, or raw bytes for the raw-body commands), the request headers, the calling webview with the
// application handle, and the one-shot `CommandAnswer`.
// It is move-only; moving it into a task moves the whole call.
//
// `CommandAnswer` accepts exactly one answer: it is the platform's `InvokeResponder` (a
// `OnceReply`, base/once_reply.h) with the answers a body gives. Its answering methods are
// rvalue-qualified, so a body writes `std::move(answer).succeed(value)` and the moved-from handle
// reads as spent; an answer given to a spent handle is the body's mistake, which a debug build
// stops at (OnceReply's rule) and a release build ignores. A handle destroyed without an
// answer (a task torn down by shutdown, a body that forgot to answer) answers the page with an
// error, so no promise is left pending forever.
//
// Thread-safety: a call and its answer belong to one thread at a time and may move between threads;
// the answer may be given from any thread (the platform's responder carries it to the page).
// Errors: none of its own; it carries the page's JSON and the body's outcome.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "runtime/app.h"
#include "runtime/platform_webview.h"

namespace tavro {

// The JSON value type of the command road (the strict reader's output).
using CommandJson = nlohmann::json;

// A call's payload: the JSON value of the arguments, or the raw request body (coming in pieces,
// raw_body.h); or, until `read_payload` has read it, the arguments' JSON text as the page sent it.
// A body or an argument reader only ever meets the first two.
using CommandPayload =
    std::variant<CommandJson, std::shared_ptr<platform::RawBody>, platform::JsonPayload>;

// The most JSON text a call's arguments may hold and still be read where the call arrives (the
// main thread, or the task's worker); a larger text is read on the blocking pool, so the main
// thread never spends on a page's text more than this, whatever size the page chose.
inline constexpr std::size_t kReadInPlaceBytes = 64 * 1024;

class CommandAnswer {
public:
    explicit CommandAnswer(platform::InvokeResponder responder) : answer_(std::move(responder)) {}

    // A success carrying `value` as JSON text (invalid UTF-8 in strings becomes U+FFFD).
    void succeed(const CommandJson& value) &&;
    void succeed(const nlohmann::ordered_json& value) &&;
    // A success carrying raw bytes (the byte bridge's answers).
    void succeed_bytes(platform::Bytes bytes) &&;
    // A failure carrying a message, sent as a JSON string.
    void fail(std::string_view message) &&;
    // A failure carrying an error record, sent as its JSON object.
    void fail_record(const nlohmann::ordered_json& record) &&;
    // Hands a reply over as it is.
    void reply(platform::InvokeReply reply) &&;

    // False once an answer was given (or the handle was moved from).
    [[nodiscard]] bool pending() const { return answer_.pending(); }

private:
    platform::InvokeResponder answer_;
};

// What a command body answers: a success (a JSON value or raw bytes) or a failure (a message, sent
// as a JSON string, or an error record, sent as its JSON object). Serialised when made, so the
// answer handle only passes it on.
class CommandReply {
public:
    [[nodiscard]] static CommandReply value(const nlohmann::ordered_json& value);
    [[nodiscard]] static CommandReply value(const CommandJson& value);
    [[nodiscard]] static CommandReply null() { return value(nlohmann::ordered_json()); }
    [[nodiscard]] static CommandReply bytes(platform::Bytes bytes);
    [[nodiscard]] static CommandReply message(std::string_view text);
    [[nodiscard]] static CommandReply record(const nlohmann::ordered_json& error_record);
    // No answer at all: the command has started the end of the process (a restart), and the page
    // must hear nothing before the process is gone. The call's handle is kept, unanswered, for the
    // rest of the process: it is never destroyed, so not even the answer of a dropped call is
    // sent.
    [[nodiscard]] static CommandReply no_answer();

    // The outcome of a fallible step: its value (null for void) or its error, a message for a text
    // error and an error record for a typed one (any type with a to_json).
    template <class T, class E>
    [[nodiscard]] static CommandReply from(const std::expected<T, E>& outcome) {
        if (outcome.has_value()) {
            if constexpr (std::is_void_v<T>) {
                return null();
            } else {
                return value(nlohmann::ordered_json(*outcome));
            }
        }
        if constexpr (std::is_convertible_v<const E&, std::string_view>) {
            return message(outcome.error());
        } else {
            return record(nlohmann::ordered_json(outcome.error()));
        }
    }

    [[nodiscard]] const platform::InvokeReply& raw() const { return reply_; }
    [[nodiscard]] bool is_error() const {
        return std::holds_alternative<platform::InvokeError>(reply_);
    }

    // Gives the reply to the call's answer handle (for `no_answer`, keeps the handle unanswered).
    void send(CommandAnswer&& answer) &&;

private:
    explicit CommandReply(platform::InvokeReply reply, bool no_answer = false)
        : reply_(std::move(reply)), no_answer_(no_answer) {}

    platform::InvokeReply reply_;
    bool no_answer_ = false;
};

// The run-once sink of a deferred reply: callable from any thread; dropping it unanswered answers
// the page as a call that ended without an answer.
using ReplySink = std::move_only_function<void(CommandReply)>;

// What a synchronous body answers when its outcome comes from another process (a desktop
// service): the body runs on the main thread, in order with the other synchronous calls, and the
// router then calls `start` once with the call's sink, which the service's answer fills later. So
// the main thread never waits for the other process.
struct DeferredReply {
    std::move_only_function<void(ReplySink)> start;

    // A reply known at once (a refusal before anything was asked).
    [[nodiscard]] static DeferredReply now(CommandReply reply) {
        return {[reply = std::move(reply)](ReplySink sink) mutable { sink(std::move(reply)); }};
    }
};

// Where the call came from. The application handle is reached through it.
struct CallingWebview {
    AppHandle app;
    std::string window_label;
    std::string webview_label;
};

// Request headers with the lookup the raw-body commands need (names compared without ASCII case).
struct CommandHeaders {
    platform::Headers entries;

    // The value of the first header named `name`, ignoring ASCII case; nullopt when absent.
    [[nodiscard]] std::optional<std::string_view> find(std::string_view name) const;
};

struct CommandCall {
    std::string name;
    CommandPayload payload;
    CommandHeaders headers;
    CallingWebview caller;
    CommandAnswer answer;
    // The length of the JSON text the payload came from (0 for bytes).
    std::size_t text_size = 0;

    [[nodiscard]] bool has_bytes_payload() const {
        return std::holds_alternative<std::shared_ptr<platform::RawBody>>(payload);
    }
    // Whether the arguments' JSON text is still to be read.
    [[nodiscard]] bool payload_unread() const {
        return std::holds_alternative<platform::JsonPayload>(payload);
    }
};

// Builds the call from what the webview host delivered, its JSON text not read yet: moves only.
[[nodiscard]] CommandCall make_unread_call(AppHandle app, platform::InvokeRequest request,
                                           platform::InvokeResponder responder);

// Reads the call's JSON text with the strict reader, here and now. Text that does not read
// answers the page ("invalid JSON payload for command `{name}`: {cause}") and gives false; a call
// already read gives true.
[[nodiscard]] bool read_payload(CommandCall& call);

// make_unread_call, then read_payload: nullopt when the text did not read (the page is answered).
[[nodiscard]] std::optional<CommandCall> make_command_call(AppHandle app,
                                                           platform::InvokeRequest request,
                                                           platform::InvokeResponder responder);

// Runs `run` with the call on the main thread in its turn among the calls of its window that take
// this road (the synchronous commands and the framework's, App::call_turns): after every such call
// of that window that arrived before it, before every one after it; another window's calls do not
// wait for it. Its JSON text is read first, off the main thread on the blocking pool when it is
// longer than kReadInPlaceBytes; a text that does not read is answered in the call's turn. A call
// ready at once with nobody of its window waiting runs before this returns. Main thread.
void run_in_turn(CommandCall call, std::move_only_function<void(CommandCall&&)> run);

// What is left of a payload once its body has read it, let go of on the blocking pool when it came
// from a long text: the values a page sent may be millions, and freeing them is no work for the
// main thread. Any thread.
void let_go_of_payload(CommandCall& call);

}  // namespace tavro
