/*
 * Turns nlohmann JSON values, in both the ordered and the sorted-key kind, into compact or
 * two-space-indented text with one recursive template walk. The public functions differ only in
 * the indent they pass down: kCompact (-1) turns off all line breaks and the space after colons,
 * while kPrettyIndent puts each element on its own line, indented by indent*level spaces. Every
 * string, key or value, is checked for valid UTF-8 and replaced lossily when invalid before
 * escaping, so any byte content yields text. All output is appended to a single string owned by
 * the caller.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>

#include "base/json_reader.h"
#include "base/text.h"

namespace tavro::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Copies each run of bytes that needs no escape with one append. Bytes 0x80 and above pass through
// unchanged, so multi-byte UTF-8 stays intact.
void append_escaped(std::string& out, std::string_view utf8) {
    out += '"';
    std::size_t plain_start = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        // Only control bytes below 0x20, the quote and the backslash end a plain run.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Flush the run before the escape; plain_start then moves past the escaped byte.
        out.append(utf8, plain_start, i - plain_start);
        plain_start = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHexDigits[c >> 4];
                out += kHexDigits[c & 0xF];
        }
    }
    // The tail after the last escape, or the whole input when nothing was escaped.
    out.append(utf8, plain_start);
    out += '"';
}

// Valid input is escaped as it is; only invalid input pays for the utf8_lossy copy.
void append_string(std::string& out, std::string_view bytes) {
    if (text::is_valid_utf8(bytes)) {
        append_escaped(out, bytes);
    } else {
        append_escaped(out, text::utf8_lossy(bytes));
    }
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
    // 24 bytes hold the longest 64-bit value: 20 digits for UINT64_MAX, or a sign plus 19 digits
    // for INT64_MIN. to_chars therefore cannot run out of room, and result.ptr is used without
    // checking ec.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Line break and indentation before an element; `indent` < 0 means compact.
void newline(std::string& out, int indent, int level) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * level), ' ');
}

// One body serves both json and ordered_json. `level` is the nesting depth and is used only for
// indentation.
template <class Json>
void write(std::string& out, const Json& value, int indent, int level) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null:
        // A discarded value is written as null, the same as a null value.
        case Type::discarded:
            out += "null";
            return;
        case Type::boolean:
            out += value.template get<bool>() ? "true" : "false";
            return;
        case Type::number_integer:
            append_integer(out, value.template get<std::int64_t>());
            return;
        case Type::number_unsigned:
            append_integer(out, value.template get<std::uint64_t>());
            return;
        case Type::number_float: {
            const double f = value.template get<double>();
            // NaN and the infinities have no JSON form, so they become null.
            out += std::isfinite(f) ? format_float(f) : "null";
            return;
        }
        case Type::string:
            append_string(out, value.template get_ref<const std::string&>());
            return;
        // Binary payloads become an array of byte numbers, always on one line whatever the indent:
        // bytes 1 and 255 give [1,255].
        case Type::binary: {
            out += '[';
            bool first = true;
            for (const std::uint8_t byte : value.get_binary()) {
                if (!first) out += ',';
                first = false;
                append_integer(out, byte);
            }
            out += ']';
            return;
        }
        case Type::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                // Each element starts one level deeper; in compact mode newline writes nothing.
                newline(out, indent, level + 1);
                write(out, element, indent, level + 1);
            }
            // The closing bracket goes on its own line only after at least one element, so an
            // empty array is [] in both modes.
            if (!first) newline(out, indent, level);
            out += ']';
            return;
        }
        case Type::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                newline(out, indent, level + 1);
                append_string(out, it.key());
                out += indent < 0 ? ":" : ": ";
                write(out, it.value(), indent, level + 1);
            }
            if (!first) newline(out, indent, level);
            out += '}';
            return;
        }
    }
}

// A negative indent is the compact signal that newline and the key separator test.
constexpr int kCompact = -1;
constexpr int kPrettyIndent = 2;

}  // namespace

// Each to_ function starts at level 0 in a fresh string; the append_ forms write into the caller's
// string instead.
std::string to_json_text(const nlohmann::ordered_json& value) {
    std::string out;
    write(out, value, kCompact, 0);
    return out;
}

std::string to_json_text(const nlohmann::json& value) {
    std::string out;
    write(out, value, kCompact, 0);
    return out;
}

std::string to_pretty_json_text(const nlohmann::ordered_json& value) {
    std::string out;
    write(out, value, kPrettyIndent, 0);
    return out;
}

std::string to_pretty_json_text(const nlohmann::json& value) {
    std::string out;
    write(out, value, kPrettyIndent, 0);
    return out;
}

// Invalid UTF-8 in `text` is replaced, not rejected, so this always returns a literal.
std::string to_json_string_literal(std::string_view text) {
    std::string out;
    append_string(out, text);
    return out;
}

void append_json_text(std::string& out, const nlohmann::ordered_json& value) {
    write(out, value, kCompact, 0);
}

void append_json_text(std::string& out, const nlohmann::json& value) {
    write(out, value, kCompact, 0);
}

}  // namespace tavro::json
