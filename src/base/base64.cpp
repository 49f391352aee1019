#include "base/base64.h"

#include <array>
#include <cstring>

namespace tavro::base64 {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

enum class Padding { Required, Forbidden };

// Every pair of sextets (12 input bits) maps to its two output characters, so a 3-byte group is
// written with two lookups instead of four.
struct EncodeTable {
    std::array<char, 64> single{};
    std::array<char, 4096 * 2> pairs{};
};

constexpr EncodeTable make_encode_table(std::string_view alphabet) {
    EncodeTable table;
    for (std::size_t i = 0; i < 64; ++i) table.single[i] = alphabet[i];
    for (std::size_t i = 0; i < 4096; ++i) {
        table.pairs[2 * i] = alphabet[i >> 6];
        table.pairs[2 * i + 1] = alphabet[i & 63];
    }
    return table;
}

// A character outside the alphabet sets this bit in its entry; data never reaches it (24 bits).
constexpr std::uint32_t kBadBit = 1u << 24;

// One table per position in a 4-character group, each entry already shifted into place, so a group
// decodes to its 24 bits with four lookups and three ORs, and one test catches any bad character.
struct DecodeTable {
    std::array<std::array<std::uint32_t, 256>, 4> shifted{};
    std::array<std::int8_t, 256> value{};
};

constexpr DecodeTable make_decode_table(std::string_view alphabet) {
    DecodeTable table;
    table.value.fill(-1);
    for (auto& position : table.shifted) position.fill(kBadBit);
    for (std::size_t i = 0; i < 64; ++i) {
        auto c = static_cast<unsigned char>(alphabet[i]);
        table.value[c] = static_cast<std::int8_t>(i);
        for (std::size_t position = 0; position < 4; ++position) {
            table.shifted[position][c] = static_cast<std::uint32_t>(i) << (18 - 6 * position);
        }
    }
    return table;
}

constexpr EncodeTable kStandardEncode = make_encode_table(kStandardAlphabet);
constexpr EncodeTable kUrlEncode = make_encode_table(kUrlAlphabet);
constexpr DecodeTable kStandardDecode = make_decode_table(kStandardAlphabet);
constexpr DecodeTable kUrlDecode = make_decode_table(kUrlAlphabet);

struct Form {
    const EncodeTable& encode;
    const DecodeTable& decode;
    Padding padding;
    std::string_view error_prefix;
};

constexpr Form kStandard{kStandardEncode, kStandardDecode, Padding::Required, "invalid base64"};
constexpr Form kUrl{kUrlEncode, kUrlDecode, Padding::Forbidden, "invalid base64url"};

// Encodes in two steps:
// 1. whole 3-byte groups, four characters each;
// 2. the last 1 or 2 bytes, padded with "=" when the form pads.
std::string encode_with(std::span<const std::uint8_t> bytes, const Form& form) {
    const std::size_t full_groups = bytes.size() / 3;
    const std::size_t remainder = bytes.size() % 3;
    std::string out(form.padding == Padding::Required ? encoded_size(bytes.size())
                                                      : encoded_size_url(bytes.size()),
                    '\0');
    const std::uint8_t* in = bytes.data();
    char* o = out.data();
    const char* pairs = form.encode.pairs.data();

    // 1. Whole 3-byte groups.
    for (std::size_t g = 0; g < full_groups; ++g, in += 3, o += 4) {
        const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
        std::memcpy(o, pairs + 2 * (v >> 12), 2);
        std::memcpy(o + 2, pairs + 2 * (v & 0xFFF), 2);
    }

    // 2. The last 1 or 2 bytes, with "=" to fill the group when the form pads.
    if (remainder == 0) return out;
    std::uint32_t v = std::uint32_t{in[0]} << 16;
    if (remainder == 2) v |= std::uint32_t{in[1]} << 8;
    const auto& single = form.encode.single;
    *o++ = single[v >> 18];
    *o++ = single[(v >> 12) & 63];
    if (remainder == 2) *o++ = single[(v >> 6) & 63];
    if (form.padding == Padding::Required) {
        *o++ = '=';
        if (remainder == 1) *o++ = '=';
    }
    return out;
}

std::unexpected<std::string> fault(const Form& form, std::string_view what) {
    return fail(with_context(form.error_prefix, what));
}

// Names the first character at or after `from` that the alphabet does not hold. Only called once a
// bad character is known to be there.
std::unexpected<std::string> locate_bad_character(std::string_view text, std::size_t from,
                                                  const Form& form) {
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (form.decode.value[static_cast<unsigned char>(c)] >= 0) continue;
        if (c != '=') return fault(form, "bad character at offset " + std::to_string(i));
        if (form.padding == Padding::Forbidden) {
            return fault(form, "padding is not allowed (offset " + std::to_string(i) + ")");
        }
        return fault(form, "padding in the middle at offset " + std::to_string(i));
    }
    return fault(form, "bad character");
}

// Decodes in four steps, each refusing what the form cannot produce:
// 1. the length must be one the form can have;
// 2. in the padded form, "=" may only close the last group, one or two of it;
// 3. whole 4-character groups, three bytes each;
// 4. the last 2 or 3 characters, whose unused low bits must be zero.
Result<std::vector<std::uint8_t>> decode_with(std::string_view text, const Form& form) {
    // 1. The length must be one the form can produce.
    std::size_t data_length = text.size();
    if (form.padding == Padding::Required) {
        if (text.size() % 4 != 0) {
            return fault(form, "length " + std::to_string(text.size()) + " is not a multiple of 4");
        }
        // 2. Padding only closes the last group, one or two characters of it.
        while (data_length > 0 && text[data_length - 1] == '=') --data_length;
        if (text.size() - data_length > 2) {
            return fault(form, "too much padding at offset " + std::to_string(data_length));
        }
    } else if (text.size() % 4 == 1) {
        return fault(form,
                     "length " + std::to_string(text.size()) + " leaves a single character over");
    }

    const std::size_t full_groups = data_length / 4;
    const std::size_t tail = data_length % 4;  // 0, 2 or 3: 1 is excluded by step 1 or 2
    std::vector<std::uint8_t> out(full_groups * 3 + (tail == 0 ? 0 : tail - 1));

    // 3. Whole 4-character groups.
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* o = out.data();
    const auto& t = form.decode.shifted;
    for (std::size_t g = 0; g < full_groups; ++g, in += 4, o += 3) {
        const std::uint32_t v = t[0][in[0]] | t[1][in[1]] | t[2][in[2]] | t[3][in[3]];
        if (v & kBadBit) [[unlikely]]
            return locate_bad_character(text, 4 * g, form);
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
    }
    if (tail == 0) return out;

    // 4. The last 2 or 3 characters carry 1 or 2 bytes; the low bits of the last character that
    //    carry no data must be zero, so that every byte string has exactly one text.
    std::uint32_t v = t[0][in[0]] | t[1][in[1]];
    if (tail == 3) v |= t[2][in[2]];
    if (v & kBadBit) return locate_bad_character(text, 4 * full_groups, form);
    const std::uint32_t unused_bits = tail == 2 ? (v & 0xFFFF) : (v & 0xFF);
    if (unused_bits != 0) {
        return fault(form, "non-zero unused bits in the last character at offset " +
                               std::to_string(data_length - 1));
    }
    o[0] = static_cast<std::uint8_t>(v >> 16);
    if (tail == 3) o[1] = static_cast<std::uint8_t>(v >> 8);
    return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    return encode_with(bytes, kStandard);
}
std::string encode(std::string_view bytes) {
    return encode_with(bytes_of(bytes), kStandard);
}
Result<std::vector<std::uint8_t>> decode(std::string_view text) {
    return decode_with(text, kStandard);
}

std::string encode_url(std::span<const std::uint8_t> bytes) {
    return encode_with(bytes, kUrl);
}
std::string encode_url(std::string_view bytes) {
    return encode_with(bytes_of(bytes), kUrl);
}
Result<std::vector<std::uint8_t>> decode_url(std::string_view text) {
    return decode_with(text, kUrl);
}

}  // namespace tavro::base64
