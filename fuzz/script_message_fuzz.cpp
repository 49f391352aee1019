// What a page posts to the "ipc" script message handler, as the bridge reads it
// (platform/gtk/script_message.h). The input is the JSON of the value the page posts, made a
// JavaScriptCore value here as WebKit hands it over.
//
// Properties: a message taken and read to its end is the call the page wrote (its command, its
// arguments' pieces joined, its headers); and every message that is a call within the caps, as the
// strict JSON reader reads it, is taken and read to its end.
#include <jsc/jsc.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/json_reader.h"
#include "fuzz_check.h"
#include "platform/gtk/script_message.h"

namespace fuzz = tavro::fuzz;
namespace gtk = tavro::platform_gtk;

namespace {

struct Call {
    std::string command;
    std::string text;
    tavro::platform::Headers headers;
};

// The length of well-formed UTF-8 in UTF-16 units.
std::size_t utf16_units(const std::string& utf8) {
    std::size_t units = 0;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

// The call a value is when it is one within the caps, written from the rules of the header.
std::optional<Call> call_of(const nlohmann::json& message) {
    if (!message.is_object()) return std::nullopt;
    const auto command = message.find("command");
    const auto args = message.find("args");
    if (command == message.end() || !command->is_string() || args == message.end()) {
        return std::nullopt;
    }
    Call call{.command = command->get<std::string>(), .text = {}, .headers = {}};
    if (utf16_units(call.command) > gtk::kMaxCommandNameUnits) return std::nullopt;
    const nlohmann::json pieces = args->is_string() ? nlohmann::json::array({*args}) : *args;
    if (!pieces.is_array() || pieces.empty() || pieces.size() > gtk::kMaxArgumentPieces) {
        return std::nullopt;
    }
    for (const auto& piece : pieces) {
        if (!piece.is_string()) return std::nullopt;
        const auto& text = piece.get_ref<const std::string&>();
        if (utf16_units(text) > gtk::kArgumentPieceUnits) return std::nullopt;
        call.text += text;
    }
    if (call.text.size() > gtk::kMaxJsonPayloadBytes) return std::nullopt;
    const auto headers = message.find("headers");
    if (headers == message.end() || headers->is_null()) return call;
    if (!headers->is_array() || headers->size() > gtk::kMaxHeaderCount) return std::nullopt;
    std::size_t total = 0;
    for (const auto& pair : *headers) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
            return std::nullopt;
        }
        call.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        total += call.headers.back().first.size() + call.headers.back().second.size();
    }
    if (total > gtk::kMaxHeaderBytes) return std::nullopt;
    return call;
}

// The message taken and read to its end, or nullopt when it was refused at either step.
std::optional<Call> read_message(JSCValue* message) {
    auto taken = gtk::ScriptMessage::take(message);
    if (!taken) {
        TAVRO_FUZZ_EXPECT(taken.error().starts_with("invalid IPC message: "),
                          "a refusal says the message is invalid", taken.error());
        return std::nullopt;
    }
    while (!taken->whole()) {
        if (auto read = taken->read_piece(); !read) {
            TAVRO_FUZZ_EXPECT(taken->whole(), "a refused piece ends the reading");
            return std::nullopt;
        }
    }
    Call call{.command = taken->command(), .text = {}, .headers = taken->headers()};
    auto request = std::move(*taken).into_request();
    call.text = std::get<tavro::platform::JsonPayload>(request.payload).text;
    return call;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    // WebKit's JSON reader takes a C string.
    if (text.find('\0') != std::string_view::npos) return 0;
    static JSCContext* const context = jsc_context_new();
    const std::string json(text);
    JSCValue* message = jsc_value_new_from_json(context, json.c_str());
    jsc_context_clear_exception(context);
    if (message == nullptr) return 0;
    const std::optional<Call> read = read_message(message);
    g_object_unref(message);

    const auto strict = tavro::json::parse(text);
    const std::optional<Call> written = strict ? call_of(*strict) : std::nullopt;
    if (written) {
        TAVRO_FUZZ_EXPECT(read.has_value(), "a call within the caps is read",
                          fuzz::printable(text.substr(0, 200)));
    }
    if (read && written) {
        TAVRO_FUZZ_EXPECT(read->command == written->command, "the command is the page's",
                          fuzz::printable(read->command));
        TAVRO_FUZZ_EXPECT(read->text == written->text, "the arguments are the pieces joined",
                          fuzz::printable(read->text.substr(0, 200)));
        TAVRO_FUZZ_EXPECT(read->headers == written->headers, "the headers are the page's");
    }
    if (read) {
        TAVRO_FUZZ_EXPECT(read->text.size() <= gtk::kMaxJsonPayloadBytes &&
                              read->headers.size() <= gtk::kMaxHeaderCount,
                          "what is read stays within the caps");
    }
    return 0;
}
