#include "runtime/command_call.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/http_fields.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "runtime/command_texts.h"

namespace tavro {

CommandAnswer::CommandAnswer(std::string_view command, platform::InvokeResponder responder)
    : answer_(std::move(responder),
              platform::InvokeError{json::to_json_string_literal(command_text::dropped(command))}) {
}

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
    answer_(std::move(reply));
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

std::optional<CommandCall> make_command_call(AppHandle app, platform::InvokeRequest request,
                                             platform::InvokeResponder responder) {
    CommandAnswer answer(request.command, std::move(responder));
    CommandPayload payload;
    if (auto* bytes = std::get_if<platform::Bytes>(&request.payload)) {
        payload = std::move(*bytes);
    } else {
        // A repeated key keeps the later value, as a page's object literal would.
        auto value = json::parse(std::get<platform::JsonPayload>(request.payload).text,
                                 json::DuplicateKeys::KeepLast);
        if (!value) {
            std::move(answer).fail("invalid JSON payload for command `" + request.command +
                                   "`: " + value.error());
            return std::nullopt;
        }
        payload = std::move(*value);
    }
    return CommandCall{
        .name = std::move(request.command),
        .payload = std::move(payload),
        .headers = CommandHeaders{std::move(request.headers)},
        .caller = CallingWebview{std::move(app), std::move(request.window_label),
                                 std::move(request.webview_label)},
        .answer = std::move(answer),
    };
}

}  // namespace tavro
