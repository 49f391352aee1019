// What the bridge's shell half posts to the "ipc" script message handler, as the bridge reads it
// (platform/gtk/script_message.h). The input is the JSON of the value posted, made a JavaScriptCore
// value here as WebKit hands it over.
//
// Properties: a message read to its end is what was written (a call's command, URL, arguments'
// pieces joined or announced body, and headers; a body piece's stream and decoded bytes; a take's
// number); and every message that is one of the kinds within the caps, as the strict JSON reader
// reads it, is read to its end.
#include <jsc/jsc.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/base64.h"
#include "base/json_reader.h"
#include "fuzz_check.h"
#include "platform/gtk/script_message.h"

namespace fuzz = tavro::fuzz;
namespace gtk = tavro::platform_gtk;

namespace {

// What a message reads as, each kind in the same few fields.
struct Call {
    std::string kind{};  // "call", "raw", "piece" or "take"
    std::string command{};
    std::string url{};
    std::string text{};        // a call's arguments, a piece's bytes
    std::uint64_t number = 0;  // a raw call's length, a take's text
    std::uint64_t stream = 0;
    tavro::platform::Headers headers{};

    bool operator==(const Call&) const = default;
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

// A whole number a message may carry, or nullopt.
std::optional<std::uint64_t> number_of(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= gtk::kMaxMessageNumber) return number;
        return std::nullopt;
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (number >= 0 && number <= static_cast<double>(gtk::kMaxMessageNumber) &&
            static_cast<double>(static_cast<std::uint64_t>(number)) == number) {
            return static_cast<std::uint64_t>(number);
        }
    }
    return std::nullopt;
}

// What a value reads as when it is a message within the caps, written from the rules of the
// header.
std::optional<Call> call_of(const nlohmann::json& message) {
    if (!message.is_object()) return std::nullopt;
    if (const auto take = message.find("take"); take != message.end()) {
        const auto number = number_of(*take);
        if (!number) return std::nullopt;
        return Call{.kind = "take", .number = *number};
    }
    const auto command = message.find("command");
    if (command == message.end()) {
        const auto stream = message.find("stream");
        const auto piece = message.find("piece");
        if (stream == message.end() || !number_of(*stream) || piece == message.end() ||
            !piece->is_string() ||
            piece->get_ref<const std::string&>().size() > gtk::kArgumentPieceUnits) {
            return std::nullopt;
        }
        auto bytes = tavro::base64::decode(piece->get_ref<const std::string&>());
        if (!bytes) return std::nullopt;
        return Call{.kind = "piece",
                    .text = std::string(bytes->begin(), bytes->end()),
                    .stream = *number_of(*stream)};
    }
    const auto url = message.find("url");
    if (!command->is_string() || url == message.end() || !url->is_string()) return std::nullopt;
    Call call{
        .kind = "call", .command = command->get<std::string>(), .url = url->get<std::string>()};
    if (utf16_units(call.command) > gtk::kMaxCommandNameUnits ||
        utf16_units(call.url) > gtk::kMaxUrlUnits) {
        return std::nullopt;
    }
    const auto args = message.find("args");
    if (const auto body = message.find("body"); body != message.end()) {
        const auto stream = message.find("stream");
        if (args != message.end() || !number_of(*body) || stream == message.end() ||
            !number_of(*stream) || *number_of(*stream) == 0) {
            return std::nullopt;
        }
        call.kind = "raw";
        call.number = *number_of(*body);
        call.stream = *number_of(*stream);
    } else {
        if (args == message.end()) return std::nullopt;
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
    }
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

// The message read to its end, or nullopt when it was refused at any step.
std::optional<Call> read_message(JSCValue* message) {
    auto read = gtk::read_world_message(message);
    if (!read) {
        TAVRO_FUZZ_EXPECT(read.error().starts_with("invalid IPC message: "),
                          "a refusal says the message is invalid", read.error());
        return std::nullopt;
    }
    if (const auto* take = std::get_if<gtk::TextTake>(&*read)) {
        return Call{.kind = "take", .number = take->id};
    }
    if (const auto* piece = std::get_if<gtk::BodyPiece>(&*read)) {
        return Call{.kind = "piece",
                    .text = std::string(piece->bytes.begin(), piece->bytes.end()),
                    .stream = piece->stream};
    }
    auto& taken = std::get<gtk::ScriptMessage>(*read);
    while (!taken.whole()) {
        if (auto piece = taken.read_piece(); !piece) {
            TAVRO_FUZZ_EXPECT(taken.whole(), "a refused piece ends the reading");
            return std::nullopt;
        }
    }
    Call call{.kind = taken.raw_body() ? "raw" : "call",
              .command = taken.command(),
              .url = taken.url(),
              .headers = taken.headers()};
    if (taken.raw_body()) {
        call.number = taken.raw_body()->size;
        call.stream = taken.raw_body()->stream;
    }
    auto request = std::move(taken).into_request();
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
        TAVRO_FUZZ_EXPECT(read->kind == written->kind, "the kind is the one written", read->kind);
        TAVRO_FUZZ_EXPECT(read->command == written->command && read->url == written->url,
                          "the command and the URL are the ones written",
                          fuzz::printable(read->command));
        TAVRO_FUZZ_EXPECT(read->text == written->text,
                          "the arguments are the pieces joined, a piece's bytes the decoded text",
                          fuzz::printable(read->text.substr(0, 200)));
        TAVRO_FUZZ_EXPECT(read->number == written->number && read->stream == written->stream,
                          "the numbers are the ones written");
        TAVRO_FUZZ_EXPECT(read->headers == written->headers, "the headers are the ones written");
    }
    if (read) {
        TAVRO_FUZZ_EXPECT(read->text.size() <= gtk::kMaxJsonPayloadBytes &&
                              read->headers.size() <= gtk::kMaxHeaderCount,
                          "what is read stays within the caps");
    }
    return 0;
}
