/*
 * Assembles the start-up context from the embedded files and a command table. Each step is a
 * TAVRO_TRY, so the first failure ends the build, tagged with the name of the file it came from.
 * The steps run in order: configuration, package identity, manifests, capabilities, command
 * authority, then the icon.
 */
#include "config/application_context.h"

#include <string>
#include <utility>
#include <vector>

#include "base/png.h"

namespace tavro::config {
namespace {

// Passes a success through unchanged. A failure gets the embedded file's name as context, so the
// caller sees which compiled-in file was at fault.
template <class T>
Result<T> in_file(const EmbeddedFile& file, Result<T> result) {
    if (!result) return fail(with_context(file.name, result.error()));
    return result;
}

Result<ManifestMap> build_manifests(const EmbeddedConfig& files,
                                    std::span<const CommandRow> commands) {
    ManifestMap manifests = TAVRO_TRY(in_file(
        files.framework_permissions, parse_framework_manifests(files.framework_permissions.text)));
    // The names are views into the command rows. They are gathered only to build the application's
    // own manifest, which is added beside the parsed framework manifests.
    std::vector<std::string_view> names;
    names.reserve(commands.size());
    for (const CommandRow& command : commands) names.push_back(command.name);
    manifests.emplace(std::string(kAppManifestKey), build_app_manifest(names));
    return manifests;
}

}  // namespace

Result<ApplicationContext> build_context(const EmbeddedConfig& files,
                                         std::span<const CommandRow> commands) {
    // 1. The application configuration and the package identity.
    ApplicationConfig config =
        TAVRO_TRY(in_file(files.application, ApplicationConfig::parse(files.application.text)));
    // Package identity is derived from the parsed configuration, so its errors are also attributed
    // to the application file.
    PackageInfo package_info =
        TAVRO_TRY(in_file(files.application, PackageInfo::from_config(config)));
    // 2. The permission manifests: the application's own, then the framework's.
    ManifestMap manifests = TAVRO_TRY(build_manifests(files, commands));
    // 3. The capabilities, resolved into the per-window grants.
    std::vector<Capability> capabilities;
    // Capabilities are parsed in the file list's order, each checked against the same command
    // table. The first failing file stops the build.
    for (const EmbeddedFile& file : files.capabilities) {
        capabilities.push_back(TAVRO_TRY(in_file(file, Capability::parse(file.text, commands))));
    }
    CommandAuthority authority =
        TAVRO_TRY(CommandAuthority::create(std::move(manifests), capabilities));
    // 4. The default window icon, decoded once here so that no window build can fail on it.
    RgbaImage window_icon =
        TAVRO_TRY(context(files.window_icon.name, png::decode_png(files.window_icon.bytes)));
    return ApplicationContext{
        .config = std::move(config),
        .package_info = std::move(package_info),
        .window_icon = std::move(window_icon),
        .authority = std::move(authority),
    };
}

// Binds the program's own embedded files and command table; tests call build_context directly with
// their own.
Result<ApplicationContext> generated_context() {
    return build_context(embedded_config(), commands::command_table);
}

}  // namespace tavro::config
