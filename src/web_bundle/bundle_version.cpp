#include "web_bundle/bundle_version.h"

#include <array>
#include <limits>

namespace tavro::web_bundle {

namespace {

constexpr std::size_t kMaxBundleNumberDigits = 6;

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// 1 to 6 ASCII digits; their value.
std::optional<std::uint32_t> parse_bundle_number(std::string_view piece) {
    if (piece.empty() || piece.size() > kMaxBundleNumberDigits) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : piece) {
        if (!is_ascii_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

// One or more ASCII digits whose value fits in 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view piece) {
    if (piece.empty()) return std::nullopt;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : piece) {
        if (!is_ascii_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::optional<BundleVersion> parse_bundle_version(std::string_view text) {
    // The first dash; none makes the text invalid.
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    // Before it the dotted part, after it the serial part (which may hold more dashes).
    std::string_view dotted = text.substr(0, dash);
    const std::string_view serial_part = text.substr(dash + 1);

    // Exactly three dotted pieces; each of them and the serial: 1 to 6 digits.
    std::array<std::uint32_t, 3> numbers{};
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const std::size_t dot = dotted.find('.');
        const bool last = i + 1 == numbers.size();
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        const auto number = parse_bundle_number(dotted.substr(0, dot));
        if (!number) return std::nullopt;
        numbers[i] = *number;
        if (!last) dotted.remove_prefix(dot + 1);
    }
    const auto serial = parse_bundle_number(serial_part);
    if (!serial) return std::nullopt;

    // The four numbers.
    return BundleVersion{numbers[0], numbers[1], numbers[2], *serial};
}

std::optional<ShellVersion> parse_shell_version(std::string_view text) {
    // The core ends before the first "-" or "+".
    std::string_view core = text.substr(0, text.find_first_of("-+"));

    // The first three dot-separated pieces, each a 64-bit number when present; the rest is
    // never looked at.
    std::array<std::uint64_t, 3> numbers{};
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const std::size_t dot = core.find('.');
        const auto number = parse_u64(core.substr(0, dot));
        if (!number) return std::nullopt;
        numbers[i] = *number;
        if (dot == std::string_view::npos) break;
        core.remove_prefix(dot + 1);
    }

    // Missing pieces stayed 0.
    return ShellVersion{numbers[0], numbers[1], numbers[2]};
}

}  // namespace tavro::web_bundle
