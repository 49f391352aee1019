#include "platform/linux/relaunch.h"

#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "platform/linux/program_start.h"

namespace tavro::platform_linux {

Result<std::filesystem::path> own_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail(with_context("read /proc/self/exe", error.message()));
    return path;
}

namespace {

// Whether `path` lies inside the folder `folder` (both absolute), compared name by name.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const std::filesystem::path inner = path.lexically_normal();
    const std::filesystem::path outer = (folder / "").lexically_normal();
    auto outer_name = outer.begin();
    auto inner_name = inner.begin();
    for (; outer_name != outer.end() && !outer_name->empty(); ++outer_name, ++inner_name) {
        if (inner_name == inner.end() || *inner_name != *outer_name) return false;
    }
    return inner_name != inner.end();
}

}  // namespace

Result<std::filesystem::path> installed_executable() {
    auto own = TAVRO_TRY(own_executable());
    // The AppImage runtime exports APPIMAGE and APPDIR to every process started below it, so a
    // program installed normally may inherit another application's; only a program inside the
    // AppImage's own mount is that AppImage.
    const char* appimage = std::getenv("APPIMAGE");
    const char* appdir = std::getenv("APPDIR");
    if (appimage != nullptr && appdir != nullptr) {
        const std::filesystem::path path(appimage);
        const std::filesystem::path mount(appdir);
        std::error_code error;
        if (path.is_absolute() && mount.is_absolute() && lies_inside(own, mount) &&
            std::filesystem::is_regular_file(path, error)) {
            return path;
        }
    }
    return own;
}

Status start_detached(const std::filesystem::path& executable, std::span<const std::string> args) {
    ProgramToStart program{.executable = executable,
                           .arguments = std::vector<std::string>(args.begin(), args.end()),
                           .working_folder = {}};
    // A path that names no folder is still this path, never a name looked up in PATH.
    if (program.executable.string().find('/') == std::string::npos) {
        program.executable = std::filesystem::path(".") / program.executable;
    }
    if (auto started = start_program(program); !started) return fail(std::move(started).error());
    return {};
}

}  // namespace tavro::platform_linux
