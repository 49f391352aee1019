/*
 * Parses and serializes application/x-www-form-urlencoded pairs. Parsing cuts the input into
 * pieces between "&", splits each piece at its first "=", and decodes both halves with
 * decode_form_component. Serializing writes each pair through append_form_component and joins the
 * pairs with "=" and "&".
 */
#include "base/form_urlencoded.h"

#include <algorithm>

#include "base/text.h"
#include "base/url.h"

namespace tavro {

namespace {

std::string decode_form_component(std::string_view bytes) {
    std::string spaced(bytes);
    // Plus signs become spaces before percent-decoding, so an escaped plus stays a plus: "a%2Bb+c"
    // gives "a+b c".
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return text::utf8_lossy(text::percent_decode(spaced));
}

void append_form_component(std::string& out, std::string_view value) {
    // Each byte is passed to the encoder alone, so a multi-byte UTF-8 character is encoded byte by
    // byte; spaces become "+" here and never reach the FormUrlencoded set.
    for (char c : value) {
        if (c == ' ') {
            out += '+';
        } else {
            append_percent_encoded(out, std::string_view(&c, 1), PercentEncodeSet::FormUrlencoded);
        }
    }
}

}  // namespace

FormPairs parse_form_urlencoded(std::string_view input) {
    FormPairs pairs;
    while (!input.empty()) {
        // 1. Split on "&".
        std::size_t amp = input.find('&');
        std::string_view bytes = input.substr(0, amp);
        // With no "&" left, the rest is consumed and the loop ends; "a=1&&b" yields two pairs
        // because the middle piece is empty.
        input = amp == std::string_view::npos ? std::string_view() : input.substr(amp + 1);
        // 2. Empty pieces are skipped.
        if (bytes.empty()) continue;
        // 3. The first "=" divides name from value.
        std::size_t eq = bytes.find('=');
        std::string_view name = bytes.substr(0, eq);
        // Only the first "=" splits: "a=b=c" gives name "a" and value "b=c".
        std::string_view value =
            eq == std::string_view::npos ? std::string_view() : bytes.substr(eq + 1);
        // 4-5. "+" is a space, then percent-decode and read as UTF-8.
        pairs.emplace_back(decode_form_component(name), decode_form_component(value));
    }
    return pairs;
}

std::string serialize_form_urlencoded(const FormPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Every pair writes at least "=", so out is never empty after the first pair: {("a
        // b","c"),("d","")} gives "a+b=c&d=".
        if (!out.empty()) out += '&';
        append_form_component(out, name);
        out += '=';
        append_form_component(out, value);
    }
    return out;
}

}  // namespace tavro
