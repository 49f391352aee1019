#include "web_bundle/bundle_store.h"

#include <limits>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "web_bundle/bundle_version.h"

namespace tavro::web_bundle {

namespace {

// A marker or the counter is a dozen bytes; the cap only bounds what a stray file can cost.
constexpr std::size_t kMaxSmallFileBytes = 64 * 1024;

// The file read as UTF-8 text, trimmed of White_Space at both ends; absent on any failure.
std::optional<std::string> read_trimmed_text(const std::filesystem::path& path) {
    auto bytes = files::read_file(path, kMaxSmallFileBytes, files::FileKinds::RegularOnly);
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    return std::string(text::trim_white_space(*bytes));
}

// An optional "+" and one or more ASCII digits with a value that fits in 32 bits.
std::optional<std::uint32_t> parse_count(std::string_view digits) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > kMax) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string_view marker_name(Marker marker) {
    switch (marker) {
        case Marker::Current:
            return "current";
        case Marker::Pending:
            return "pending";
        case Marker::Previous:
            return "previous";
        case Marker::Probation:
            return "probation";
    }
    return "current";
}

Status write_store_file(const std::filesystem::path& path, std::string_view bytes) {
    return files::write_atomic_via_tmp_sibling(path, bytes);
}

Status create_root(const std::filesystem::path& root) {
    return files::create_private_dir(root);
}

std::optional<std::string> read_marker(const std::filesystem::path& root, Marker marker) {
    // The whole file as UTF-8 text, trimmed.
    auto trimmed = read_trimmed_text(root / marker_name(marker));
    // It must be a valid bundle version.
    if (!trimmed || !is_bundle_version(*trimmed)) return std::nullopt;
    // The trimmed text.
    return trimmed;
}

Status set_marker(const std::filesystem::path& root, Marker marker,
                  std::optional<std::string_view> value) {
    // The root first, also before a removal.
    TAVRO_TRY(create_root(root));
    const std::filesystem::path path = root / marker_name(marker);
    // Write the value as it is.
    if (value) return write_store_file(path, *value);
    // Remove; "already gone" is success.
    return files::remove_file(path, files::IfMissing::Succeed);
}

std::optional<std::string> active_version(const WebBundlePaths& paths) {
    // The "current" marker.
    auto version = read_marker(paths.root, Marker::Current);
    if (!version) return std::nullopt;
    // Its folder must hold index.html as a regular file.
    std::error_code error;
    if (!std::filesystem::is_regular_file(paths.root / *version / kIndexFileName, error)) {
        return std::nullopt;
    }
    return version;
}

std::uint32_t read_strikes(const std::filesystem::path& root) {
    // The whole file as trimmed UTF-8 text, then a count, else 0.
    const auto trimmed = read_trimmed_text(root / kStrikesFileName);
    if (!trimmed) return 0;
    return parse_count(*trimmed).value_or(0);
}

Status write_strikes(const std::filesystem::path& root, std::uint32_t count) {
    return write_store_file(root / kStrikesFileName, std::to_string(count));
}

std::optional<std::string> newest_known_version(const WebBundlePaths& paths) {
    // The candidates in order, the absent ones dropped.
    std::vector<std::string> candidates;
    if (auto active = active_version(paths)) candidates.push_back(std::move(*active));
    if (auto pending = read_marker(paths.root, Marker::Pending)) {
        candidates.push_back(std::move(*pending));
    }
    const auto baked = parse_bundle_version(paths.baked_version);
    if (baked && *baked != BundleVersion{}) candidates.push_back(paths.baked_version);
    if (candidates.empty()) return std::nullopt;

    // A later candidate replaces the kept one when it is greater or equal.
    std::size_t kept = 0;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        if (*parse_bundle_version(candidates[i]) >= *parse_bundle_version(candidates[kept])) {
            kept = i;
        }
    }
    // The kept text, unchanged.
    return std::move(candidates[kept]);
}

}  // namespace tavro::web_bundle
