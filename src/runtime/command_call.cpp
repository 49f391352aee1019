#include "runtime/command_call.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/http_fields.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace tavro {

void CommandAnswer::succeed(const CommandJson& value) && {
    std::move(*this).reply(platform::InvokeSuccessJson{json::to_json_text(value)});
}

void CommandAnswer::succeed(const nlohmann::ordered_json& value) && {
    std::move(*this).reply(platform::InvokeSuccessJson{json::to_json_text(value)});
}

void CommandAnswer::succeed_bytes(platform::Bytes bytes) && {
    std::move(*this).reply(platform::InvokeSuccessBytes{std::move(bytes)});
}

void CommandAnswer::fail(std::string_view message) && {
    std::move(*this).reply(platform::InvokeError{json::to_json_string_literal(message)});
}

void CommandAnswer::fail_record(const nlohmann::ordered_json& record) && {
    std::move(*this).reply(platform::InvokeError{json::to_json_text(record)});
}

void CommandAnswer::reply(platform::InvokeReply reply) && {
    std::move(answer_)(std::move(reply));
}

CommandReply CommandReply::value(const nlohmann::ordered_json& value) {
    return CommandReply(platform::InvokeSuccessJson{json::to_json_text(value)});
}

CommandReply CommandReply::value(const CommandJson& value) {
    return CommandReply(platform::InvokeSuccessJson{json::to_json_text(value)});
}

CommandReply CommandReply::bytes(platform::Bytes bytes) {
    return CommandReply(platform::InvokeSuccessBytes{std::move(bytes)});
}

CommandReply CommandReply::message(std::string_view text) {
    return CommandReply(platform::InvokeError{json::to_json_string_literal(text)});
}

CommandReply CommandReply::record(const nlohmann::ordered_json& error_record) {
    return CommandReply(platform::InvokeError{json::to_json_text(error_record)});
}

CommandReply CommandReply::no_answer() {
    return CommandReply(platform::InvokeSuccessJson{"null"}, true);
}

void CommandReply::send(CommandAnswer&& answer) && {
    if (!no_answer_) {
        std::move(answer).reply(std::move(reply_));
        return;
    }
    // Never destroyed: a handle that goes answers its call, and this one must stay silent until
    // the process is gone. The store is reachable for as long as the process runs.
    static std::mutex mutex;
    static auto* const unanswered = new std::vector<CommandAnswer>();
    std::lock_guard lock(mutex);
    unanswered->push_back(std::move(answer));
}

std::optional<std::string_view> CommandHeaders::find(std::string_view name) const {
    return http_fields::find(entries, name);
}

CommandCall make_unread_call(AppHandle app, platform::InvokeRequest request,
                             platform::InvokeResponder responder) {
    CommandAnswer answer(std::move(responder));
    std::size_t text_size = 0;
    CommandPayload payload;
    if (auto* body = std::get_if<std::shared_ptr<platform::RawBody>>(&request.payload)) {
        payload = std::move(*body);
    } else {
        auto& text = std::get<platform::JsonPayload>(request.payload);
        text_size = text.text.size();
        payload = std::move(text);
    }
    return CommandCall{
        .name = std::move(request.command),
        .payload = std::move(payload),
        .headers = CommandHeaders{std::move(request.headers)},
        .caller = CallingWebview{std::move(app), std::move(request.window_label),
                                 std::move(request.webview_label)},
        .answer = std::move(answer),
        .text_size = text_size,
    };
}

namespace {

// Reads the call's JSON text into its payload (the text is let go of here, on the calling thread).
// The refusal for a text that does not read, or nullopt.
std::optional<std::string> take_in_payload(CommandCall& call) {
    if (!call.payload_unread()) return std::nullopt;
    // A repeated key keeps the later value, as a page's object literal would.
    auto value = json::parse(std::get<platform::JsonPayload>(call.payload).text,
                             json::DuplicateKeys::KeepLast);
    if (!value) {
        call.payload = CommandJson();
        return "invalid JSON payload for command `" + call.name + "`: " + value.error();
    }
    call.payload = std::move(*value);
    return std::nullopt;
}

// The task of a call's turn: answers a text that did not read, else runs the call.
platform::MainTask turn_task(CommandCall call, std::optional<std::string> refusal,
                             std::move_only_function<void(CommandCall&&)> run) {
    return [call = std::move(call), refusal = std::move(refusal), run = std::move(run)]() mutable {
        if (refusal) {
            std::move(call.answer).fail(*refusal);
            return;
        }
        run(std::move(call));
    };
}

}  // namespace

bool read_payload(CommandCall& call) {
    std::optional<std::string> refusal = take_in_payload(call);
    if (refusal) std::move(call.answer).fail(*refusal);
    return !refusal;
}

std::optional<CommandCall> make_command_call(AppHandle app, platform::InvokeRequest request,
                                             platform::InvokeResponder responder) {
    CommandCall call = make_unread_call(std::move(app), std::move(request), std::move(responder));
    if (!read_payload(call)) return std::nullopt;
    return call;
}

void run_in_turn(CommandCall call, std::move_only_function<void(CommandCall&&)> run) {
    const AppHandle app = call.caller.app;
    // Without the application there is no main thread to run on: the call answers as dropped.
    if (app == nullptr) return;
    app->main_thread().assert_current();
    // Each window's calls keep their own order: a long text of one window holds no other's.
    MainTurns& turns = app->call_turns();
    const std::string& line = call.caller.window_label;
    const bool short_text = !call.payload_unread() || call.text_size <= kReadInPlaceBytes;
    if (short_text && turns.none_waiting(line)) {
        if (read_payload(call)) run(std::move(call));
        return;
    }
    MainTurns::Turn turn = turns.take(line);
    if (short_text) {
        // Read now; it runs (or is refused) when its turn comes.
        std::optional<std::string> refusal = take_in_payload(call);
        std::move(turn).fill(turn_task(std::move(call), std::move(refusal), std::move(run)));
        return;
    }
    // A long text is read on the blocking pool; a pool that is shut down drops the job, and with it
    // the turn (given up) and the call (answered as dropped).
    (void)app->runtime().blocking_pool().submit(  // dropped: the call answers itself
        [call = std::move(call), turn = std::move(turn), run = std::move(run)]() mutable {
            std::optional<std::string> refusal = take_in_payload(call);
            std::move(turn).fill(turn_task(std::move(call), std::move(refusal), std::move(run)));
        });
}

void let_go_of_payload(CommandCall& call) {
    if (call.text_size <= kReadInPlaceBytes || call.caller.app == nullptr) return;
    auto payload = std::make_unique<CommandPayload>(std::move(call.payload));
    call.payload = CommandJson();
    // A pool that is shut down destroys the job, and the payload with it, here.
    (void)call.caller.app->runtime().blocking_pool().submit(  // refused: freed here
        [payload = std::move(payload)]() mutable { payload.reset(); });
}

}  // namespace tavro
