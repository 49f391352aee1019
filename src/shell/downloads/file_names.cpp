/*
 * Turns names suggested from outside into one file-name component and finds a path in a folder
 * that no file takes yet. sanitize_file_name cuts, replaces, trims, limits and guards device stems
 * in a fixed order. suggested_save_name vets a header value before decoding and sanitising it.
 * choose_free_path probes the name, then numbered variants, then a random UUID variant.
 */
#include "shell/downloads/file_names.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>

#include "base/blocking.h"
#include "base/crypto.h"
#include "base/text.h"

namespace tavro::shell {

namespace {

// C0 controls (NUL included), DEL with the C1 controls (0x7F to 0x9F), and seven punctuation
// marks; the separators are absent because sanitize_file_name cuts at them first.
bool is_reserved_char(char32_t c) {
    if (c <= 0x1F) return true;
    if (c >= 0x7F && c <= 0x9F) return true;
    switch (c) {
        case U'"':
        case U'*':
        case U':':
        case U'<':
        case U'>':
        case U'?':
        case U'|':
            return true;
        default:
            return false;
    }
}

char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// Compares an ASCII upper-cased copy, so "con" and "Lpt1" match; COM and LPT need exactly one
// digit, so "COM10" passes.
bool is_reserved_device_stem(std::string_view stem) {
    std::string upper;
    for (char c : stem) upper.push_back(ascii_upper(c));
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '0' && upper[3] <= '9';
}

// The longest prefix of well-formed UTF-8 `text` that holds at most `max_bytes` bytes and ends on a
// character boundary.
std::string_view first_bytes_whole(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // A continuation byte (10xxxxxx) at `end` means the cut would split a character, so it steps
    // back to the lead byte: "é" (C3 A9) with max_bytes 1 lands on A9, then stops at 0, giving an
    // empty prefix.
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string random_uuid_v4() {
    std::array<std::uint8_t, 16> bytes{};
    if (!crypto::fill_random(bytes)) {
        // The name only has to be unlikely to be taken; it guards nothing.
        std::random_device device;
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
    }
    // Forces the version nibble to 4 and the top variant bits to 10, as a version 4 UUID requires.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string out;
    constexpr const char* kHex = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout, 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0F]);
    }
    return out;
}

bool is_taken(const std::filesystem::path& candidate) {
    struct stat info {};
    // Any stat success counts as taken, whatever the entry is; any failure, a dangling link
    // included, counts as free.
    return ::stat(candidate.c_str(), &info) == 0;
}

}  // namespace

std::string percent_decode_name(std::string_view text) {
    return text::utf8_lossy(text::percent_decode(text));
}

void replace_reserved_file_name_chars(std::string_view chars, std::string& out) {
    std::size_t pos = 0;
    while (pos < chars.size()) {
        const std::size_t start = pos;
        auto c = text::next_code_point(chars, pos);
        if (!c) {
            // Not well-formed here: one byte stands for one U+FFFD, as a lossy read would have it.
            text::append_utf8(out, text::kReplacementCharacter);
            // Resumes one byte past the bad one, so a broken three-byte sequence gives three
            // U+FFFD.
            pos = start + 1;
            continue;
        }
        if (is_reserved_char(*c)) {
            out.push_back('_');
        } else {
            out.append(chars.substr(start, pos - start));
        }
    }
}

std::string sanitize_file_name(std::string_view name) {
    const std::string whole =
        text::is_valid_utf8(name) ? std::string(name) : text::utf8_lossy(name);
    // 1. The last component.
    std::string_view last = whole;
    if (const auto slash = last.find_last_of("/\\"); slash != std::string_view::npos) {
        last.remove_prefix(slash + 1);
    }
    // 2. Reserved characters.
    std::string replaced;
    replace_reserved_file_name_chars(last, replaced);
    // 3. White space at both ends.
    std::string_view trimmed = text::trim_white_space(replaced);
    // 4. Leading dots.
    while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
    // 5. Trailing dots and spaces.
    while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) {
        trimmed.remove_suffix(1);
    }
    // 6. The length limits; nothing is trimmed again after the cut.
    std::string out(
        first_bytes_whole(text::first_code_points(trimmed, kMaxFileNameChars), kMaxFileNameBytes));
    // 7. Never empty.
    if (out.empty()) out = kFallbackFileName;
    // 8. Reserved device names.
    const std::string_view stem = std::string_view(out).substr(0, out.find('.'));
    // The stem ends at the first dot, so "con.tar.gz" becomes "_con.tar.gz"; the byte limit leaves
    // room for this '_'.
    if (is_reserved_device_stem(stem)) out.insert(out.begin(), '_');
    return out;
}

std::string suggested_save_name(std::optional<std::string_view> header_value) {
    if (!header_value) return std::string(kFallbackFileName);
    for (char c : *header_value) {
        const auto byte = static_cast<unsigned char>(c);
        // Any other byte, even well-formed UTF-8, falls back to "file" without decoding anything.
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::string(kFallbackFileName);
    }
    return sanitize_file_name(percent_decode_name(*header_value));
}

FileNameParts split_file_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    // A dot at index 0 marks a hidden name, not an extension, so ".env" stays whole as the stem.
    if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string numbered_file_name(const FileNameParts& parts, std::string_view number) {
    std::string out = parts.stem;
    out.append(" (").append(number).append(")").append(parts.extension);
    return out;
}

std::filesystem::path choose_free_path(const std::filesystem::path& folder, std::string_view name) {
    const ScopedBlockingCall blocking("look for a free file name");
    // 1. The name itself.
    std::filesystem::path candidate = folder / std::string(name);
    if (!is_taken(candidate)) return candidate;
    // 2. The numbered names, in order.
    const FileNameParts parts = split_file_extension(name);
    // Each probe is one stat, so a crowded folder costs up to 1000 calls.
    for (int i = 1; i <= kMaxNumberedNames; ++i) {
        candidate = folder / numbered_file_name(parts, std::to_string(i));
        if (!is_taken(candidate)) return candidate;
    }
    // 3. A random name, taken without a test.
    return folder / numbered_file_name(parts, random_uuid_v4());
}

}  // namespace tavro::shell
