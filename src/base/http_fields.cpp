/*
 * Checks HTTP field names and values byte by byte, and looks up a field by name in a list of
 * name/value pairs.
 */
#include "base/http_fields.h"

#include <algorithm>

#include "base/text.h"

namespace tavro::http_fields {

bool is_name(std::string_view name) {
    constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               kSymbols.find(c) != std::string_view::npos;
    });
}

bool is_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        // The byte is read as unsigned so obs-text bytes of 0x80 and above stay above 0x20 and
        // pass; an empty value also passes.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

std::optional<std::string_view> find(std::span<const Field> fields, std::string_view name) {
    for (const auto& [key, value] : fields) {
        // The first match wins over later fields of the same name; the returned view points into
        // that field's stored value.
        if (text::equals_ignoring_ascii_case(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

}  // namespace tavro::http_fields
