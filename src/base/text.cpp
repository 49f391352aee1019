/*
 * Validates, decodes and re-encodes UTF-8, with `decode_at` as the one validator that
 * `is_valid_utf8`, `utf8_lossy`, `next_code_point` and the backward scan in
 * `previous_code_point_start` all share. On success it gives a sequence's length; on failure it
 * gives the negated length of the maximal ill-formed subpart. `utf8_lossy` skips exactly that many
 * bytes per U+FFFD. The trim walks inward from both ends with these two decoders. The counting and
 * truncation helpers only look for bytes that are not continuation bytes, so they are exact only
 * on well-formed input.
 */
#include "base/text.h"

#include <array>

namespace tavro::text {
namespace {

// Length of a well-formed sequence led by `lead`, or 0 when `lead` cannot start one.
int sequence_length(unsigned char lead) {
    // Continuation bytes (0x80–0xBF), 0xC0 and 0xC1 (which could only lead overlong two-byte
    // forms) and 0xF5 and above (past U+10FFFF) lead nothing and answer 0.
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The range the second byte must fall in for a given lead byte; the lead byte decides it so that
// overlongs, surrogates and values above U+10FFFF are refused at the earliest byte.
std::pair<unsigned char, unsigned char> second_byte_range(unsigned char lead) {
    // E0 with A0 and up refuses overlong three-byte forms, ED with 9F and below refuses
    // surrogates, F0 with 90 and up refuses overlong four-byte forms, and F4 with 8F and below
    // stops at U+10FFFF.
    switch (lead) {
        case 0xE0:
            return {0xA0, 0xBF};
        case 0xED:
            return {0x80, 0x9F};
        case 0xF0:
            return {0x90, 0xBF};
        case 0xF4:
            return {0x80, 0x8F};
        default:
            return {0x80, 0xBF};
    }
}

// Decodes the sequence at `pos`. Returns the number of bytes of the well-formed sequence, or the
// negated length of the maximal ill-formed subpart (at least 1).
int decode_at(std::string_view s, std::size_t pos, char32_t& out) {
    const auto lead = static_cast<unsigned char>(s[pos]);
    const int length = sequence_length(lead);
    if (length == 0) return -1;
    if (length == 1) {
        out = lead;
        return 1;
    }
    // Keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 or 4. For C3 A9, the
    // value is (0x03 << 6) | 0x29 = 0xE9.
    char32_t value = lead & (0xFF >> (length + 1));
    for (int i = 1; i < length; ++i) {
        // A sequence cut off by the end spans the i bytes seen. E2 82 at the end answers -2, which
        // becomes one U+FFFD.
        if (pos + i >= s.size()) return -i;
        const auto byte = static_cast<unsigned char>(s[pos + i]);
        const auto [low, high] =
            i == 1 ? second_byte_range(lead) : std::pair<unsigned char, unsigned char>{0x80, 0xBF};
        // The offending byte is not part of the subpart. For E0 80, the answer is -1, so 80 is
        // decoded again on its own and gives a second U+FFFD.
        if (byte < low || byte > high) return -i;
        value = (value << 6) | (byte & 0x3F);
    }
    out = value;
    return length;
}

constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

// Start of the last scalar value ending at `end`, or npos when the bytes before `end` are
// ill-formed.
std::size_t previous_code_point_start(std::string_view s, std::size_t end) {
    std::size_t start = end;
    // Walks back over at most three continuation bytes to a non-continuation byte, then accepts it
    // only if its decoded sequence ends exactly at `end`.
    for (int back = 0; back < 4 && start > 0; ++back) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) {
            char32_t ignored;
            const int length = decode_at(s, start, ignored);
            return length > 0 && start + static_cast<std::size_t>(length) == end
                       ? start
                       : std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // ASCII fast path, skipping the decoder.
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        char32_t ignored;
        const int length = decode_at(bytes, pos, ignored);
        if (length < 0) return false;
        pos += static_cast<std::size_t>(length);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Pages and JSON are mostly well-formed: copy each well-formed run in one append.
        std::size_t run_end = pos;
        char32_t ignored;
        int length = 0;
        // `length` keeps the last decoder answer, so when the run stops before the end it holds
        // the negative subpart length.
        while (run_end < bytes.size() && (length = decode_at(bytes, run_end, ignored)) > 0) {
            run_end += static_cast<std::size_t>(length);
        }
        out.append(bytes.substr(pos, run_end - pos));
        pos = run_end;
        if (pos < bytes.size()) {
            append_utf8(out, kReplacementCharacter);
            // Skips the subpart, always at least one byte, so the loop always advances.
            pos += static_cast<std::size_t>(-length);
        }
    }
    return out;
}

std::optional<char32_t> next_code_point(std::string_view utf8, std::size_t& pos) {
    if (pos >= utf8.size()) return std::nullopt;
    char32_t value;
    const int length = decode_at(utf8, pos, value);
    if (length < 0) return std::nullopt;
    pos += static_cast<std::size_t>(length);
    return value;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementCharacter;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        // The range check above keeps `cp >> 18` at 4 or less, so the lead byte never exceeds F4.
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_white_space(char32_t cp) {
    for (char32_t ws : kWhiteSpace) {
        if (ws == cp) return true;
    }
    return false;
}

std::string_view trim_white_space(std::string_view utf8) {
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        std::size_t next = begin;
        const auto cp = next_code_point(utf8, next);
        if (!cp || !is_white_space(*cp)) break;
        begin = next;
    }
    std::size_t end = utf8.size();
    while (end > begin) {
        const std::size_t start = previous_code_point_start(utf8, end);
        // Stops at ill-formed bytes and never lets `end` fall below `begin`, so the substring
        // length cannot wrap around.
        if (start == std::string_view::npos || start < begin) break;
        std::size_t pos = start;
        const auto cp = next_code_point(utf8, pos);
        if (!cp || !is_white_space(*cp)) break;
        end = start;
    }
    return utf8.substr(begin, end - begin);
}

std::size_t code_point_count(std::string_view utf8) {
    std::size_t count = 0;
    for (char c : utf8) {
        // On ill-formed input, each stray lead byte counts as one value and each stray
        // continuation byte counts as none.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::string_view first_code_points(std::string_view utf8, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
            // Cuts only at the lead byte of value count+1, so a multi-byte value is never split.
            // For "héllo" with count 2, this answers "hé" (3 bytes).
            if (seen == count) return utf8.substr(0, i);
            ++seen;
        }
    }
    return utf8;
}

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // `i + 2 < size` requires both hex digits to be present, so a trailing "%4" is kept as it
        // is. "%41" gives 4*16+1 = 0x41.
        if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
            is_ascii_hex_digit(input[i + 2])) {
            out.push_back(
                static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
            i += 2;
        } else {
            out.push_back(input[i]);
        }
    }
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Bytes outside ASCII letters must match exactly.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::string ascii_lowercase(std::string_view input) {
    std::string out(input);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

}  // namespace tavro::text
