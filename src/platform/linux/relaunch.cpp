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

Result<std::filesystem::path> installed_executable() {
    if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr) {
        const std::filesystem::path path(appimage);
        std::error_code error;
        if (path.is_absolute() && std::filesystem::is_regular_file(path, error)) return path;
    }
    return own_executable();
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
        return fail(with_context("start " + executable.string(), files::os_error_text(error)));
    }
    return {};
}

}  // namespace tavro::platform_linux
