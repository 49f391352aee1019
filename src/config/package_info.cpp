/*
 * Builds a PackageInfo from the application configuration, copying its text fields and failing
 * when the configured version string is not a semantic version.
 */
#include "config/package_info.h"

namespace tavro::config {

Result<PackageInfo> PackageInfo::from_config(const ApplicationConfig& config) {
    return PackageInfo{
        .name = config.product_name,
        .version = TAVRO_TRY(SemanticVersion::parse(config.version)),
        .authors = config.package.authors,
        .description = config.package.description,
        .package_name = config.package.name,
    };
}

}  // namespace tavro::config
