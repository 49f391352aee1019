// The device-key store: named opaque values the page keeps on this device, one file per name in
// the folder "device-keys" of the application data folder.
//
// An entry's file is named by the entry's name and holds the value's bytes exactly (0 to 4 MiB),
// with no header; the store neither reads nor seals what it keeps. A name is 1 to 64 bytes of
// A-Z a-z 0-9 "." "_" "-" and starts with a letter or digit, so it is never a path, never "." or
// "..", and never the name of a temporary.
//
// A put replaces an entry in one rename: the bytes go to a new sibling ".{name}.{tag}.tmp" (the
// tag: 8 random bytes as 11 characters of base64url), which is flushed to the device and renamed
// over the entry, so a reader — or the next start after a crash — sees the old value or the new
// one, never a mix. A put that fails leaves the old value and removes its temporary; one cut short
// by the end of the process leaves its temporary, which is never read as an entry. The folder is
// made on the first put (mode 0700), entries have mode 0600. The temporaries a put cut short left
// are removed at the next start (`remove_store_temporaries_blocking`).
//
// The store keeps nothing in memory and takes no lock: the file system orders calls on one name
// (the last rename wins). The `*_blocking` functions block on the file system: call them on the
// blocking pool. Errors are `DeviceKeyError`s: "InvalidName" for a bad name, "InvalidInput" for an
// oversized value, "UnknownError" with the file operation's text for the rest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identity/device_keys/device_key_error.h"
#include "runtime/app.h"

namespace tavro::identity {

// The store's folder name inside the application data folder.
inline constexpr std::string_view kDeviceKeysFolderName = "device-keys";
inline constexpr std::size_t kMaxStoreNameBytes = 64;

// What the vault needs from the application to find its folder: the identifier that the
// application joins to the desktop's data folder. The assembly registers it; every command
// resolves the folder from it anew.
struct DeviceKeyVault {
    std::string identifier;
};

// The store's folder: the desktop's application data base, the identifier, "device-keys". Creates
// nothing. "UnknownError" with the desktop's text when the data folder is not known.
[[nodiscard]] DeviceKeyResult<std::filesystem::path> device_keys_dir(App& app);

// Checks in order, the first failure wins ("InvalidName"): 1 to 64 bytes; a first byte that is an
// ASCII letter or digit; only A-Z a-z 0-9 "." "_" "-".
[[nodiscard]] DeviceKeyStatus validate_store_name(std::string_view name);

// The entry's bytes, or nullopt when there is none (its folder missing included). An empty entry
// is zero bytes, not nullopt. Something other than a regular file under the name, or a file larger
// than any value the store writes, is an "UnknownError".
[[nodiscard]] DeviceKeyResult<std::optional<std::vector<std::uint8_t>>> store_get_blocking(
    const std::filesystem::path& folder, std::string_view name);

// Checks the name, then the size (more than 4 MiB: "InvalidInput" "value is too large"), makes the
// folder and replaces the entry as the header says.
[[nodiscard]] DeviceKeyStatus store_put_blocking(const std::filesystem::path& folder,
                                                 std::string_view name,
                                                 std::span<const std::uint8_t> bytes);

// Removes the entry; one that is not there counts as removed, also when the folder is missing or
// a file stands where it should be. The folder stays.
[[nodiscard]] DeviceKeyStatus store_delete_blocking(const std::filesystem::path& folder,
                                                    std::string_view name);

// Whether `file_name` is a name a put gives its temporary: "." + an entry name + "." + 11
// characters of unpadded base64url that decode to 8 bytes + ".tmp".
[[nodiscard]] bool is_store_temporary_name(std::string_view file_name);

// At start-up, before any command runs: the temporaries of puts cut short in an earlier run,
// removed from `folder` (nothing else; failures are passed over). Blocking.
void remove_store_temporaries_blocking(const std::filesystem::path& folder);

// A store error as the page receives it: the files it names by their place in the application data
// folder, the parent of `folder` ("rename over device-keys/wallet: …"), never by the home path.
[[nodiscard]] DeviceKeyError error_for_page(DeviceKeyError error,
                                            const std::filesystem::path& folder);

}  // namespace tavro::identity
