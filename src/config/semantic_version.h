// Semantic versions ("0.1.13", "1.0.0-rc.1+build.5"), as the package identity carries the shell's
// own version.
//
// Parsing follows the Semantic Versioning 2.0.0 grammar strictly: three numeric parts without
// leading zeros, an optional pre-release of dot-separated identifiers after "-", optional build
// metadata after "+". Ordering follows its precedence rules: numeric parts first, a pre-release
// sorts before the release, identifiers compare numerically when both are numbers, and build
// metadata is ignored (so two versions that differ only in it are equivalent, not equal).
//
// Values; pure functions, any thread. `parse` fails with "invalid semantic version `{}`: {}".
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace tavro::config {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;

    [[nodiscard]] static Result<SemanticVersion> parse(std::string_view text);

    [[nodiscard]] std::string to_string() const;

    // Precedence; build metadata takes no part in it.
    friend std::weak_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
    friend bool operator==(const SemanticVersion& a, const SemanticVersion& b) = default;
};

}  // namespace tavro::config
