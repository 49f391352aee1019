// The package identity that the runtime reports: name, semantic version, authors, description and
// the internal package name.
//
// Derived once from the application configuration on the context thread; a plain value afterwards.
// `from_config` fails only when the configured version is not a semantic version.
#pragma once

#include <string>

#include "base/errors.h"
#include "config/application_config.h"
#include "config/semantic_version.h"

namespace tavro::config {

struct PackageInfo {
    std::string name;  // the product name
    SemanticVersion version;
    std::string authors;  // present, possibly empty
    std::string description;
    std::string package_name;  // the internal package name

    [[nodiscard]] static Result<PackageInfo> from_config(const ApplicationConfig& config);
};

}  // namespace tavro::config
