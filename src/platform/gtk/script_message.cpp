#include "platform/gtk/script_message.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/base64.h"
#include "base/json_reader.h"
#include "platform/gtk/compat.h"

namespace tavro::platform_gtk {
namespace {

constexpr std::string_view kIllFormedText = "is not well-formed Unicode text";
constexpr std::string_view kNotArgumentText =
    "invalid IPC message: `args` must be the arguments' "
    "JSON text, a string or an array of strings";
constexpr std::string_view kNotHeaderPairs =
    "invalid IPC message: `headers` must be an array of [name, value] pairs";

// A member of an object value (undefined when it has none).
GObjectPtr<JSCValue> member(JSCValue* object, const char* name) {
    return GObjectPtr<JSCValue>(jsc_value_object_get_property(object, name));
}

// An element of an array value (undefined when it has none).
GObjectPtr<JSCValue> element(JSCValue* array, std::size_t index) {
    return GObjectPtr<JSCValue>(
        jsc_value_object_get_property_at_index(array, static_cast<guint>(index)));
}

// The "length" of a string or an array value: for a string, its length in UTF-16 code units, a
// lower bound of its UTF-8 size known before anything is copied. 0 when it has none that is a
// number.
std::size_t length_of(JSCValue* value) {
    GObjectPtr<JSCValue> length = member(value, "length");
    if (!length || !jsc_value_is_number(length.get())) return 0;
    const double units = jsc_value_to_double(length.get());
    // An array's length is below 2^32, a string's below 2^31; anything else reads as none.
    return units >= 0 && units < 4294967296.0 ? static_cast<std::size_t>(units) : 0;
}

bool is_string(const GObjectPtr<JSCValue>& value) {
    return value && jsc_value_is_string(value.get());
}

bool is_array(const GObjectPtr<JSCValue>& value) {
    return value && jsc_value_is_array(value.get());
}

bool is_absent(const GObjectPtr<JSCValue>& value) {
    return !value || jsc_value_is_undefined(value.get());
}

// A whole number from 0 to kMaxMessageNumber; nullopt for anything else.
std::optional<std::uint64_t> whole_number(const GObjectPtr<JSCValue>& value) {
    if (!value || !jsc_value_is_number(value.get())) return std::nullopt;
    const double number = jsc_value_to_double(value.get());
    if (!(number >= 0) || number > static_cast<double>(kMaxMessageNumber) ||
        std::floor(number) != number) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(number);
}

// Reads a string value `what` of the message, with its length: a NUL inside a text stays part of
// it, where a C string would end there and turn "take_pending_route\0" into another command's
// name. A text with a lone surrogate is refused: it has no UTF-8 form, and WebKit's conversion to
// UTF-8 hands back the part before it as if it were the whole. So the text is taken as
// JSON.stringify writes it, which escapes a lone surrogate (and a NUL) instead of dropping what
// follows, and decoded here by the strict JSON reader, which refuses the lone surrogate. No script
// is compiled or run in this process for it: that would wake JavaScriptCore's parser and
// interpreter here, megabytes of them, for every program that receives a message.
Result<std::string> text_of(JSCValue* value, std::string_view what) {
    GCharPtr json(jsc_value_to_json(value, 0));
    jsc_context_clear_exception(jsc_value_get_context(value));
    if (!json) return fail("invalid IPC message: " + std::string(what) + " could not be read");
    auto decoded = json::from_text<std::string>(json.get());
    if (!decoded) {
        return fail("invalid IPC message: " + std::string(what) + " " +
                    std::string(kIllFormedText));
    }
    return std::move(*decoded);
}

// The [name, value] pairs of the message's headers: none when the member is absent (undefined or
// null). Their number is checked before any is read, and each size before its text is copied, so
// nothing here grows with what the page sends.
Result<platform::Headers> headers_of(JSCValue* message) {
    platform::Headers headers;
    GObjectPtr<JSCValue> list = member(message, "headers");
    if (!list || jsc_value_is_undefined(list.get()) || jsc_value_is_null(list.get())) {
        return headers;
    }
    if (!jsc_value_is_array(list.get())) return fail(std::string(kNotHeaderPairs));
    const std::size_t count = length_of(list.get());
    if (count > kMaxHeaderCount) {
        return fail("invalid IPC message: more than " + std::to_string(kMaxHeaderCount) +
                    " headers");
    }
    const auto too_large = [] {
        return fail("invalid IPC message: the headers are larger than " +
                    std::to_string(kMaxHeaderBytes) + " bytes");
    };
    // Each size is checked before the text is copied (a UTF-16 unit is at least one UTF-8 byte)
    // and again after.
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        GObjectPtr<JSCValue> entry = element(list.get(), i);
        if (!is_array(entry) || length_of(entry.get()) != 2)
            return fail(std::string(kNotHeaderPairs));
        GObjectPtr<JSCValue> name = element(entry.get(), 0);
        GObjectPtr<JSCValue> value = element(entry.get(), 1);
        if (!is_string(name)) return fail("invalid IPC message: a header name must be a string");
        if (total + length_of(name.get()) > kMaxHeaderBytes) return too_large();
        std::string name_text = TAVRO_TRY(text_of(name.get(), "a header name"));
        if (!is_string(value)) {
            return fail("invalid IPC message: header `" + name_text + "` must be a string");
        }
        if (total + name_text.size() + length_of(value.get()) > kMaxHeaderBytes) {
            return too_large();
        }
        std::string value_text = TAVRO_TRY(text_of(value.get(), "header `" + name_text + "`"));
        total += name_text.size() + value_text.size();
        if (total > kMaxHeaderBytes) return too_large();
        headers.emplace_back(std::move(name_text), std::move(value_text));
    }
    return headers;
}

// The length in UTF-16 units of well-formed UTF-8: one for each character, two for one beyond
// U+FFFF (a lead byte 0xF0 or above).
std::size_t utf16_units(std::string_view utf8) {
    std::size_t units = 0;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

std::string arguments_too_large() {
    return "invalid IPC message: the arguments are larger than " +
           std::to_string(kMaxJsonPayloadBytes) + " bytes";
}

std::string too_long_piece() {
    return "invalid IPC message: `args` must come in pieces of at most " +
           std::to_string(kArgumentPieceUnits) + " characters";
}

}  // namespace

// One piece of the arguments' text: WebKit's string, and its length in UTF-16 units.
struct ScriptMessage::Piece {
    GObjectPtr<JSCValue> text;
    std::size_t units = 0;
};

ScriptMessage::ScriptMessage() = default;
ScriptMessage::ScriptMessage(ScriptMessage&&) noexcept = default;
ScriptMessage& ScriptMessage::operator=(ScriptMessage&&) noexcept = default;
ScriptMessage::~ScriptMessage() = default;

Result<ScriptMessage> ScriptMessage::take(JSCValue* message) {
    if (message == nullptr || !jsc_value_is_object(message) || jsc_value_is_array(message)) {
        return fail("invalid IPC message: expected an object with `command`, `args` and `headers`");
    }
    ScriptMessage taken;
    // 1. The command's name: a string, no longer than the cap.
    GObjectPtr<JSCValue> command = member(message, "command");
    if (!is_string(command)) return fail("invalid IPC message: `command` must be a string");
    if (length_of(command.get()) > kMaxCommandNameUnits) {
        return fail("invalid IPC message: `command` is longer than " +
                    std::to_string(kMaxCommandNameUnits) + " characters");
    }
    // 2. The address of the document that made the call: a string, no longer than the cap.
    GObjectPtr<JSCValue> url = member(message, "url");
    if (!is_string(url)) return fail("invalid IPC message: `url` must be a string");
    if (length_of(url.get()) > kMaxUrlUnits) {
        return fail("invalid IPC message: `url` is longer than " + std::to_string(kMaxUrlUnits) +
                    " characters");
    }
    // 3. A raw body's length and stream, or the arguments' pieces: one string, or an array of one
    // or more strings that together make the text; their number, then each one's kind and
    // length, before any is read.
    GObjectPtr<JSCValue> args = member(message, "args");
    GObjectPtr<JSCValue> body = member(message, "body");
    if (!is_absent(body)) {
        if (!is_absent(args)) {
            return fail("invalid IPC message: a call carries `args` or `body`, not both");
        }
        const auto size = whole_number(body);
        const auto stream = whole_number(member(message, "stream"));
        if (!size) return fail("invalid IPC message: `body` must be the body's length in bytes");
        if (!stream || *stream == 0) {
            return fail("invalid IPC message: `stream` must be the number of the body's stream");
        }
        taken.raw_body_ = RawBodyHead{*size, *stream};
    } else if (is_string(args)) {
        const std::size_t units = length_of(args.get());
        if (units > kArgumentPieceUnits) return fail(too_long_piece());
        taken.pieces_.push_back({std::move(args), units});
    } else if (is_array(args)) {
        const std::size_t count = length_of(args.get());
        if (count == 0) return fail("invalid IPC message: `args` is an array of no pieces");
        if (count > kMaxArgumentPieces) {
            return fail("invalid IPC message: `args` comes in more than " +
                        std::to_string(kMaxArgumentPieces) + " pieces");
        }
        std::size_t total = 0;
        taken.pieces_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            GObjectPtr<JSCValue> piece = element(args.get(), i);
            if (!is_string(piece)) return fail(std::string(kNotArgumentText));
            const std::size_t units = length_of(piece.get());
            if (units > kArgumentPieceUnits) return fail(too_long_piece());
            // Each UTF-16 unit is at least one byte of UTF-8.
            total += units;
            if (total > kMaxJsonPayloadBytes) return fail(arguments_too_large());
            taken.pieces_.push_back({std::move(piece), units});
        }
    } else {
        return fail(std::string(kNotArgumentText));
    }
    // At least a byte for each unit: room for the usual text, whose units are ASCII.
    std::size_t units = 0;
    for (const Piece& piece : taken.pieces_) units += piece.units;
    taken.text_.reserve(units);
    // 4. The command's text, the URL's, then the headers.
    taken.command_ = TAVRO_TRY(text_of(command.get(), "`command`"));
    taken.url_ = TAVRO_TRY(text_of(url.get(), "`url`"));
    taken.headers_ = TAVRO_TRY(headers_of(message));
    return taken;
}

bool ScriptMessage::whole() const {
    return next_piece_ == pieces_.size();
}

// Appends the piece as WebKit's UTF-8 of it, which must come to the piece's own length: a lone
// surrogate, which has no UTF-8 form, ends WebKit's conversion early, and the text is refused then
// rather than read as a shorter one.
Status ScriptMessage::read_piece() {
    if (whole()) return fail("invalid IPC message: `args` has no piece left to read");
    Piece& piece = pieces_[next_piece_++];
    GBytes* raw = jsc_value_to_string_as_bytes(piece.text.get());
    gsize size = 0;
    const auto* data = static_cast<const char*>(raw ? g_bytes_get_data(raw, &size) : nullptr);
    const std::string_view bytes(size == 0 ? "" : data, size);
    const bool well_formed = raw != nullptr && utf16_units(bytes) == piece.units;
    if (well_formed) {
        // Room for the rest at once (three bytes a unit at most, within the cap): a text that grew
        // piece by piece would be copied whole, in one turn, each time it outgrew its buffer.
        if (text_.capacity() - text_.size() < bytes.size()) {
            std::size_t rest = 0;
            for (std::size_t i = next_piece_; i < pieces_.size(); ++i) rest += pieces_[i].units;
            text_.reserve(
                std::min(kMaxJsonPayloadBytes + 1, text_.size() + bytes.size() + 3 * rest));
        }
        text_.append(bytes);
    }
    if (raw != nullptr) g_bytes_unref(raw);
    piece.text.reset();
    if (!well_formed) {
        next_piece_ = pieces_.size();
        return fail("invalid IPC message: `args` " + std::string(kIllFormedText));
    }
    if (text_.size() > kMaxJsonPayloadBytes) {
        next_piece_ = pieces_.size();
        return fail(arguments_too_large());
    }
    return {};
}

platform::InvokeRequest ScriptMessage::into_request() && {
    return platform::InvokeRequest{
        .command = std::move(command_),
        .payload = platform::JsonPayload{std::move(text_)},
        .headers = std::move(headers_),
        .page_url = std::move(url_),
    };
}

namespace {

Result<BodyPiece> read_body_piece(JSCValue* message, std::uint64_t stream) {
    GObjectPtr<JSCValue> piece = member(message, "piece");
    if (!is_string(piece)) return fail("invalid IPC message: `piece` must be a string");
    if (length_of(piece.get()) > kArgumentPieceUnits) {
        return fail("invalid IPC message: a `piece` is longer than " +
                    std::to_string(kArgumentPieceUnits) + " characters");
    }
    GBytes* raw = jsc_value_to_string_as_bytes(piece.get());
    gsize size = 0;
    const auto* data = static_cast<const char*>(raw ? g_bytes_get_data(raw, &size) : nullptr);
    auto bytes = base64::decode(std::string_view(size == 0 ? "" : data, size));
    if (raw != nullptr) g_bytes_unref(raw);
    if (!bytes) return fail("invalid IPC message: a `piece` is not base64");
    return BodyPiece{stream, std::move(*bytes)};
}

}  // namespace

Result<WorldMessage> read_world_message(JSCValue* message) {
    if (message != nullptr && jsc_value_is_object(message) && !jsc_value_is_array(message)) {
        if (GObjectPtr<JSCValue> take = member(message, "take"); !is_absent(take)) {
            const auto id = whole_number(take);
            if (!id) return fail("invalid IPC message: `take` must be the number of a text");
            return TextTake{*id};
        }
        // A call announces its body's stream beside its command; a piece comes without one.
        if (is_absent(member(message, "command"))) {
            if (const auto stream = whole_number(member(message, "stream"))) {
                return read_body_piece(message, *stream);
            }
        }
    }
    return ScriptMessage::take(message);
}

}  // namespace tavro::platform_gtk
