// Version texts of the web bundle and of the shell, and their order.
//
// A bundle version is "Y.M.D-S": four decimal numbers of 1 to 6 ASCII digits each, three joined by
// dots and the fourth after a dash ("2026.11.17-1"). The numbers are not checked as a date. Its
// text names the bundle's folder and is what the marker files hold; a valid text is always one
// plain folder name (digits, two dots, one dash), never "." or ".." and never a path.
//
// A shell version is "major.minor.patch", with any "-pre" or "+build" suffix ignored and a missing
// minor or patch counting as 0.
//
// Versions travel through the program as their texts; the parsed forms exist only to be compared,
// and two texts with the same numbers ("2026.11.17-1", "2026.011.017-01") compare equal.
//
// Pure functions; any thread. Invalid input gives an empty optional, never an error text.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavro::web_bundle {

struct BundleVersion {
    std::uint32_t year = 0;
    std::uint32_t month = 0;
    std::uint32_t day = 0;
    std::uint32_t serial = 0;

    // Lexicographic by (year, month, day, serial), each as a number.
    friend constexpr auto operator<=>(const BundleVersion&, const BundleVersion&) = default;
};

struct ShellVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;

    friend constexpr auto operator<=>(const ShellVersion&, const ShellVersion&) = default;
};

// The whole text must match; no white space is removed.
[[nodiscard]] std::optional<BundleVersion> parse_bundle_version(std::string_view text);

[[nodiscard]] std::optional<ShellVersion> parse_shell_version(std::string_view text);

[[nodiscard]] inline bool is_bundle_version(std::string_view text) {
    return parse_bundle_version(text).has_value();
}

}  // namespace tavro::web_bundle
