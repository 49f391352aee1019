#include "platform/linux/relaunch.h"

#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/files.h"

extern char** environ;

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
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    // A program is always given its own name first.
    const std::string name = executable.string();
    if (argv.empty()) argv.push_back(const_cast<char*>(name.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error =
        ::posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        return fail(files::os_failure("start", executable, error));
    }
    return {};
}

}  // namespace tavro::platform_linux
