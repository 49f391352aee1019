/*
 * Chooses the folder for the single-instance lock and socket and builds their paths from the
 * application id. The runtime folder is used only when it is absolute, private to the user and
 * short enough for the socket path. Otherwise a per-user folder under /tmp is created or reused,
 * and kept only when it passes the same privacy check.
 */
#include "platform/linux/instance_paths.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/linux/instance_failure.h"
#include "platform/linux/private_folder.h"

namespace tavro::platform_linux {

bool socket_path_fits(const std::filesystem::path& path) {
    // sun_path must also hold the terminating NUL, hence the strict comparison: with a 108-byte
    // sun_path, a 107-character path fits and a 108-character one does not.
    return path.native().size() < sizeof(sockaddr_un{}.sun_path);
}

namespace {

InstancePaths paths_in(const std::filesystem::path& folder, std::string_view app_id) {
    return {folder, folder / (std::string(app_id) + ".lock"),
            folder / (std::string(app_id) + ".sock")};
}

}  // namespace

Result<InstancePaths> instance_paths(std::string_view app_id,
                                     std::optional<std::string> runtime_dir, uid_t uid) {
    // An empty id would leave the file names with nothing before their suffix, and a slash would
    // carry them into another folder.
    if (app_id.empty() || app_id.find('/') != std::string_view::npos) {
        return fail(instance_failure("bad application id"));
    }
    // The session's runtime folder, when it is what the desktop promises: ours alone.
    if (runtime_dir && !runtime_dir->empty()) {
        const std::filesystem::path folder(*runtime_dir);
        if (folder.is_absolute() && is_private_folder(folder, uid) &&
            socket_path_fits(paths_in(folder, app_id).socket)) {
            return paths_in(folder, app_id);
        }
    }
    // Otherwise a folder of our own under /tmp, named by the user; one found there must be ours.
    const std::filesystem::path folder =
        std::filesystem::path("/tmp") / (std::string(app_id) + "-" + std::to_string(uid));
    // EEXIST is accepted so that a folder left by an earlier run can be reused; the privacy check
    // below decides whether it may be.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(instance_os_failure("create " + folder.string(), errno));
    }
    if (!is_private_folder(folder, uid)) {
        return fail(instance_failure(folder.string() + " is not a private folder of this user"));
    }
    return paths_in(folder, app_id);
}

Result<InstancePaths> instance_paths_from_environment(std::string_view app_id) {
    std::optional<std::string> runtime_dir;
    // When the variable is unset, runtime_dir stays nullopt; an empty value is passed on, and
    // instance_paths treats it like an unset one.
    if (const char* value = std::getenv("XDG_RUNTIME_DIR")) runtime_dir = value;
    return instance_paths(app_id, std::move(runtime_dir), ::geteuid());
}

}  // namespace tavro::platform_linux
