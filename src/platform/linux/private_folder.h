// Folders of the user's own, for files that another user must neither reach nor steer: the
// single-instance lock and socket, the tray's images.
//
// A folder is private to a user when it is a folder itself (not a link to one), the user owns it,
// and no one else has any permission on it (mode 0700 or narrower): then no one else can list it,
// plant a file or a link in it, or replace what is there.
//
// Thread-safety: any thread (plain system calls). Errors: "create {path}: {os text}" and
// "{path} is not a private folder of this user".
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace tavro::platform_linux {

[[nodiscard]] bool is_private_folder(const std::filesystem::path& path, uid_t uid);

// Where `name`'s runtime files go: "{runtime_dir}/{name}" when `runtime_dir` (XDG_RUNTIME_DIR;
// nullopt when unset) is an absolute path to a private folder of `uid`, else "/tmp/{name}-{uid}".
[[nodiscard]] std::filesystem::path runtime_subfolder(std::string_view name,
                                                      const std::optional<std::string>& runtime_dir,
                                                      uid_t uid);

// Creates `path` with mode 0700 when it is missing (its parent must exist), then checks that it is
// a private folder of `uid`; one that someone else made, widened or replaced by a link is refused,
// never used.
[[nodiscard]] Status make_private_folder(const std::filesystem::path& path, uid_t uid);

}  // namespace tavro::platform_linux
