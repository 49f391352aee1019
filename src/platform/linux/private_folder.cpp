/*
 * Checks and prepares per-user folders. is_private_folder is the single test: lstat, so that a
 * symbolic link is judged as itself, then the directory type, the owner and the absence of group
 * and other permission bits. runtime_subfolder only picks a path and creates nothing;
 * make_private_folder creates the folder and applies the same test.
 */
#include "platform/linux/private_folder.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/blocking.h"
#include "base/files.h"

namespace tavro::platform_linux {

bool is_private_folder(const std::filesystem::path& path, uid_t uid) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    // 077 masks the group and other bits: 0700 passes, while 0750 or 0711 fails.
    return S_ISDIR(info.st_mode) && info.st_uid == uid && (info.st_mode & 077) == 0;
}

std::filesystem::path runtime_subfolder(std::string_view name,
                                        const std::optional<std::string>& runtime_dir, uid_t uid) {
    if (runtime_dir && !runtime_dir->empty()) {
        const std::filesystem::path folder(*runtime_dir);
        if (folder.is_absolute() && is_private_folder(folder, uid)) return folder / name;
    }
    // The fallback when the runtime folder is unset, relative or not private; nothing is created
    // here, so the caller still needs make_private_folder.
    return std::filesystem::path("/tmp") / (std::string(name) + "-" + std::to_string(uid));
}

Status make_private_folder(const std::filesystem::path& path, uid_t uid) {
    const ScopedBlockingCall blocking("make a private folder");
    // EEXIST lets an existing folder through to the check, which refuses it unless it is private
    // to `uid`.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(files::os_failure("create", path, errno));
    }
    if (!is_private_folder(path, uid)) {
        return fail(path.string() + " is not a private folder of this user");
    }
    return {};
}

}  // namespace tavro::platform_linux
