// What the fuzz targets share: the check of a property, and the reading of one input in parts.
//
// A property that does not hold is a finding like a crash: TAVRO_FUZZ_EXPECT names it on standard
// error and aborts, so libFuzzer keeps the input as a crash and the replay test fails on that file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// Checks a property: when `holds` is false, prints "property broken: {what}: {detail}" and aborts.
// The detail (any text, or nothing) is evaluated only then, so a check inside a loop costs no
// formatting while the property holds.
#define TAVRO_FUZZ_EXPECT(holds, what, ...)                                    \
    do {                                                                       \
        if (!(holds)) ::tavro::fuzz::broken((what), std::string(__VA_ARGS__)); \
    } while (false)

namespace tavro::fuzz {

[[noreturn]] inline void broken(std::string_view what, const std::string& detail) {
    std::fprintf(stderr, "property broken: %.*s: %s\n", int(what.size()), what.data(),
                 detail.c_str());
    std::abort();
}

// The input as text (any bytes; nothing is assumed about their encoding).
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at its first NUL byte: the part before it, and the rest after it (nullopt-like
// `has_rest` false when there is no NUL). Seeds stay writable with printf: "a\0b".
struct Split {
    std::string_view head;
    std::string_view rest;
    bool has_rest = false;
};

inline Split split_at_nul(std::string_view input) {
    const std::size_t nul = input.find('\0');
    if (nul == std::string_view::npos) return {input, {}, false};
    return {input.substr(0, nul), input.substr(nul + 1), true};
}

// Bytes as a C-escaped line for a message ("a\x00b"), cut at 200 bytes.
inline std::string printable(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < 200; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += char(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    if (bytes.size() > 200) out += "...";
    return out;
}

}  // namespace tavro::fuzz
