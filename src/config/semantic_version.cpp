/*
 * Parses, prints and orders semantic versions of the form major.minor.patch, with optional "-"
 * pre-release and "+" build parts made of dot-separated identifiers. parse strips the build
 * metadata at the first '+', then the pre-release at the first '-' of what remains, then requires
 * exactly three decimal numbers; any failure is prefixed with the whole input text. to_string
 * rebuilds the text from the parts. operator<=> compares the numbers, then the pre-release
 * identifiers, and ignores build metadata.
 */
#include "config/semantic_version.h"

#include <algorithm>
#include <charconv>

namespace tavro::config {
namespace {

// Empty text is not digits, so an empty numeric part such as the middle of "1..3" fails as "not a
// number".
bool is_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Allows only ASCII letters, digits and '-'; an empty part, as in "1.0.0-a..b", is refused.
bool is_identifier(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

// "0" is accepted but "01" is refused. from_chars fails on values above the uint64_t maximum, and
// that failure is reported as too large.
Result<std::uint64_t> parse_number(std::string_view text) {
    if (!is_digits(text)) return fail("a version part is not a number");
    if (text.size() > 1 && text.front() == '0') return fail("a version part has a leading zero");
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return fail("a version part is too large");
    }
    return value;
}

// numeric_rule is true for the pre-release and false for build metadata, so "1.0.0+001" is
// accepted but "1.0.0-001" is not.
Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool numeric_rule) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // A trailing dot leaves an empty last part and fails, as in "1.0.0-rc.".
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!is_identifier(part)) return fail("an empty or invalid identifier");
        if (numeric_rule && is_digits(part) && part.size() > 1 && part.front() == '0') {
            return fail("a numeric pre-release identifier has a leading zero");
        }
        out.emplace_back(part);
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

// Build is split off first, so a '-' inside build metadata ("1.0.0+build-5") is not taken for a
// pre-release. The pre-release split uses the first '-', so "1.0.0-rc-1" keeps "rc-1" as one
// identifier.
Result<SemanticVersion> parse_parts(std::string_view text) {
    SemanticVersion version;
    // Split off build metadata, then the pre-release.
    if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        version.build = TAVRO_TRY(parse_identifiers(text.substr(plus + 1), false));
        text = text.substr(0, plus);
    }
    if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        version.pre_release = TAVRO_TRY(parse_identifiers(text.substr(dash + 1), true));
        text = text.substr(0, dash);
    }
    // Then exactly three numeric parts.
    const std::size_t first = text.find('.');
    const std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos) {
        return fail("expected major.minor.patch");
    }
    version.major = TAVRO_TRY(parse_number(text.substr(0, first)));
    version.minor = TAVRO_TRY(parse_number(text.substr(first + 1, second - first - 1)));
    version.patch = TAVRO_TRY(parse_number(text.substr(second + 1)));
    return version;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += '.';
        out += part;
    }
    return out;
}

// Numeric identifiers sort below alphanumeric ones. Numbers compare by length and then by bytes
// ("9" < "10"); others compare by bytes, so "Z" < "a".
std::weak_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool a_numeric = is_digits(a);
    const bool b_numeric = is_digits(b);
    if (a_numeric && b_numeric) {
        // No leading zeros, so the longer number is the larger one.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (a_numeric != b_numeric) {
        return a_numeric ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    return a.compare(b) <=> 0;
}

}  // namespace

Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    auto version = parse_parts(text);
    if (!version) {
        return fail("invalid semantic version `" + std::string(text) + "`: " + version.error());
    }
    return version;
}

// A parsed version prints back as it was read: "1.0.0-rc.1+b.2" gives the same text.
std::string SemanticVersion::to_string() const {
    std::string out =
        std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
    if (!pre_release.empty()) out += '-' + join(pre_release);
    if (!build.empty()) out += '+' + join(build);
    return out;
}

// Build metadata is never compared, so "1.0.0+a" and "1.0.0+b" are equivalent, which makes the
// ordering weak. For example, 1.0.0-alpha < 1.0.0-alpha.1 (a shorter list sorts first when the
// shared prefix is equal) < 1.0.0-beta < 1.0.0.
std::weak_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release sorts after all of its pre-releases.
    if (a.pre_release.empty() && b.pre_release.empty()) return std::weak_ordering::equivalent;
    if (a.pre_release.empty()) return std::weak_ordering::greater;
    if (b.pre_release.empty()) return std::weak_ordering::less;
    const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
    }
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace tavro::config
