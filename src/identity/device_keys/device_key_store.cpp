/*
 * Keeps the device-key store on the file system. It resolves the store's folder from the
 * registered DeviceKeyVault, checks entry names, and does the blocking get, put and delete of one
 * file per name. A put writes under a random temporary name and renames it over the entry.
 * is_store_temporary_name matches only names of that shape, so start-up cleanup removes only such
 * files. Every failure becomes a DeviceKeyError, and error_for_page then makes the file paths in
 * its text relative before the page sees it.
 */
#include "identity/device_keys/device_key_store.h"

#include <array>
#include <utility>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "identity/device_keys/binary_argument.h"

namespace tavro::identity {

namespace {

// 8 bytes are 64 bits, and ceil(64 / 6) = 11, so the tag is 11 characters of unpadded base64url.
constexpr std::size_t kTemporaryTagBytes = 8;

bool is_ascii_alphanumeric(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::unexpected<DeviceKeyError> invalid_name(std::string message) {
    return device_key_failure(DeviceKeyErrorName::InvalidName, std::move(message));
}

// ".{name}.{tag}.tmp": the leading dot keeps it from ever being addressed as an entry.
DeviceKeyResult<std::string> temporary_name(std::string_view name) {
    std::array<std::uint8_t, kTemporaryTagBytes> tag{};
    // If the random source fails, the put fails as UnknownError before anything is written.
    if (auto drawn = crypto::fill_random(tag); !drawn) {
        return device_key_failure(DeviceKeyErrorName::UnknownError,
                                  with_context("random source", drawn.error()));
    }
    std::string out = ".";
    // For "wallet" the name is 1 + 6 + 1 + 11 + 4 = 23 bytes.
    out.append(name).append(".").append(base64::encode_url(tag)).append(".tmp");
    return out;
}

}  // namespace

DeviceKeyResult<std::filesystem::path> device_keys_dir(App& app) {
    // Without the registered state there is no identifier to build a path from, so no command can
    // reach the store.
    auto vault = app.try_state<DeviceKeyVault>();
    if (vault == nullptr) {
        return device_key_failure(DeviceKeyErrorName::UnknownError,
                                  "unknown path: the application identifier is not registered");
    }
    auto base = app.platform().known_folders().app_data_base();
    if (!base) return std::unexpected(io_error_to_dk_error(base.error()));
    // Only the path is built here; the folder is made by the first put.
    return *base / vault->identifier / kDeviceKeysFolderName;
}

DeviceKeyStatus validate_store_name(std::string_view name) {
    // Sizes are counted in bytes. Any non-ASCII byte also fails the loop below.
    if (name.empty() || name.size() > kMaxStoreNameBytes) {
        return invalid_name("a store name is 1 to 64 characters");
    }
    // This is checked before the loop, so ".x" or "-x" gets this message rather than the
    // character-set one. It is also what keeps "." and ".." and every temporary's leading dot out
    // of entry names.
    if (!is_ascii_alphanumeric(name.front())) {
        return invalid_name("a store name starts with a letter or digit");
    }
    for (const char c : name) {
        if (!is_ascii_alphanumeric(c) && c != '.' && c != '_' && c != '-') {
            return invalid_name("a store name uses only A-Z a-z 0-9 . _ -");
        }
    }
    return {};
}

DeviceKeyResult<std::optional<std::vector<std::uint8_t>>> store_get_blocking(
    const std::filesystem::path& folder, std::string_view name) {
    // The name is checked first, so a name such as "../x" never reaches the path join.
    TAVRO_TRY(validate_store_name(name));
    // Only regular files: a pipe planted under an entry's name cannot hold a pool thread. No
    // value the store writes is larger than the cap, so a larger file is not one of its entries.
    auto read =
        files::read_file_if_exists(folder / name, kMaxValueBytes, files::FileKinds::RegularOnly);
    if (!read) return std::unexpected(io_error_to_dk_error(read.error()));
    // A missing file or folder gives an empty optional, which the command answers as null.
    if (!*read) return std::optional<std::vector<std::uint8_t>>();
    const std::string& bytes = **read;
    return std::optional<std::vector<std::uint8_t>>(std::in_place, bytes.begin(), bytes.end());
}

DeviceKeyStatus store_put_blocking(const std::filesystem::path& folder, std::string_view name,
                                   std::span<const std::uint8_t> bytes) {
    TAVRO_TRY(validate_store_name(name));
    // The limit is 4,194,304 bytes; a value of 4,194,305 fails here before the folder is touched.
    if (bytes.size() > kMaxValueBytes) {
        return device_key_failure(DeviceKeyErrorName::InvalidInput, "value is too large");
    }
    // The folder holds the user's keys: it is made private, and tightened if it was left wider.
    if (auto made = files::create_private_dir(folder, files::ExistingMode::Tighten); !made) {
        return std::unexpected(io_error_to_dk_error(made.error()));
    }
    const std::string temporary = TAVRO_TRY(temporary_name(name));
    // The bytes are viewed as chars for the write, not copied.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto written = files::write_atomic_named(folder / name, temporary, text); !written) {
        return std::unexpected(io_error_to_dk_error(written.error()));
    }
    return {};
}

bool is_store_temporary_name(std::string_view file_name) {
    constexpr std::string_view kSuffix = ".tmp";
    // The tag is 11 characters for 8 bytes, so the shortest match is 1 + 1 + 1 + 11 + 4 = 18
    // bytes.
    const std::size_t tag_size = base64::encoded_size_url(kTemporaryTagBytes);
    // "." + name + "." + tag + ".tmp", the name at least one byte.
    if (file_name.size() < 1 + 1 + 1 + tag_size + kSuffix.size() || file_name.front() != '.' ||
        !file_name.ends_with(kSuffix)) {
        return false;
    }
    // Trace for ".wallet.<tag>.tmp": rest is "wallet.<tag>", and the tag is its last 11
    // characters. Once the dot is dropped, rest is "wallet", which is checked as a store name.
    std::string_view rest = file_name.substr(1, file_name.size() - 1 - kSuffix.size());
    const std::string_view tag = rest.substr(rest.size() - tag_size);
    rest.remove_suffix(tag_size);
    if (!rest.ends_with('.')) return false;
    rest.remove_suffix(1);
    // The tag must decode to exactly 8 bytes. Decoding fails on 11 characters whose last one has
    // non-zero unused bits.
    auto decoded = base64::decode_url(tag);
    return validate_store_name(rest).has_value() && decoded &&
           decoded->size() == kTemporaryTagBytes;
}

void remove_store_temporaries_blocking(const std::filesystem::path& folder) {
    (void)files::remove_files_named(folder, &is_store_temporary_name);  // tried again next start
}

DeviceKeyError error_for_page(DeviceKeyError error, const std::filesystem::path& folder) {
    // Paths become relative to the identifier folder, the parent of device-keys, so the page sees
    // "device-keys/wallet" and not a home path.
    error.message = files::text_relative_to(error.message, folder.parent_path());
    return error;
}

DeviceKeyStatus store_delete_blocking(const std::filesystem::path& folder, std::string_view name) {
    TAVRO_TRY(validate_store_name(name));
    // IfMissing::Succeed makes deleting an absent entry, or a name in a missing folder, succeed.
    // The folder itself is never removed.
    if (auto removed = files::remove_file(folder / name, files::IfMissing::Succeed); !removed) {
        return std::unexpected(io_error_to_dk_error(removed.error()));
    }
    return {};
}

}  // namespace tavro::identity
