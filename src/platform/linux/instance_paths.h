// Where the single instance's lock and socket live.
//
// Where: the folder is $XDG_RUNTIME_DIR when it is an absolute path to a folder of this user that
// no one else may enter (mode 0700) and the socket's path in it fits a socket address, else
// "/tmp/{app_id}-{uid}", created with mode 0700 and refused when it exists with another owner,
// another type or a wider mode. In it live "{app_id}.lock" (flock, held for the life of the
// primary) and "{app_id}.sock".
//
// Thread-safety: any thread. Errors: "single instance: bad application id", "single instance:
// create {folder}: {os text}", "single instance: {folder} is not a private folder of this user".
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace tavro::platform_linux {

struct InstancePaths {
    std::filesystem::path folder;
    std::filesystem::path lock;
    std::filesystem::path socket;
};

// The folder and files for `app_id`, choosing and preparing the folder as described above.
// `runtime_dir` is the value of XDG_RUNTIME_DIR (nullopt when unset).
[[nodiscard]] Result<InstancePaths> instance_paths(std::string_view app_id,
                                                   std::optional<std::string> runtime_dir,
                                                   uid_t uid);
// The same from this process's environment and user.
[[nodiscard]] Result<InstancePaths> instance_paths_from_environment(std::string_view app_id);

// True when `path` fits a Unix-domain socket address.
[[nodiscard]] bool socket_path_fits(const std::filesystem::path& path);

}  // namespace tavro::platform_linux
