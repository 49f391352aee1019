// Where the web-bundle store lives and the fixed facts about it: the bundle root, the web version
// built into the program (the floor of the bundle order) and the unpack limits of one bundle.
//
// A plain value, built once at set-up and never changed; copy it freely and read it from any
// thread. The start-up reconciliation works on it before the `WebBundle` state exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavro::web_bundle {

// The web version of the front end compiled into the program (the asset table).
inline constexpr std::string_view kBakedVersion = "2026.11.17-1";
// The most that all entries of one bundle zip may unpack to together (600 MiB).
inline constexpr std::uint64_t kMaxUnpackedTotal = 629'145'600;
// The most that one entry of a bundle zip may unpack to (100 MiB).
inline constexpr std::uint64_t kMaxUnpackedEntry = 104'857'600;
// The folder under the application data folder that holds the store.
inline constexpr std::string_view kBundleRootName = "web-bundles";

struct WebBundlePaths {
    std::filesystem::path root;
    std::string baked_version{kBakedVersion};
    std::uint64_t max_unpacked_total = kMaxUnpackedTotal;
    std::uint64_t max_unpacked_entry = kMaxUnpackedEntry;

    // The store under `app_data_dir`, with the built-in version and limits.
    [[nodiscard]] static WebBundlePaths under(const std::filesystem::path& app_data_dir) {
        return WebBundlePaths{.root = app_data_dir / kBundleRootName};
    }
};

}  // namespace tavro::web_bundle
