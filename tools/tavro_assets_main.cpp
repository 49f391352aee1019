// tavro-assets: looks into the front end compiled into this build.
//   tavro-assets list       every key with its stored and decompressed sizes, in key order
//   tavro-assets cat KEY    the decompressed bytes of exactly KEY to standard output
//   tavro-assets hashes KEY the script hashes the policy gets for the page KEY, one a line
// Errors go to standard error; the exit code is 1 for a key that gives nothing, 2 for bad usage.
#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "config/assets/asset_table.h"

namespace {

using tavro::config::AssetTable;
using tavro::config::PathEntry;

constexpr int kUsageError = 2;

int usage() {
    std::fputs("usage: tavro-assets list | cat KEY | hashes KEY\n", stderr);
    return kUsageError;
}

int list(const AssetTable& table) {
    std::vector<PathEntry> entries(table.entries().begin(), table.entries().end());
    std::ranges::sort(entries, {}, &PathEntry::key);
    std::size_t stored_total = 0;
    std::size_t size_total = 0;
    for (const PathEntry& entry : entries) {
        const auto bytes = table.get(entry.key);
        const std::size_t size = bytes ? bytes->size() : 0;
        std::printf("%10zu %10zu %s%s\n", size, entry.stored.size(), std::string(entry.key).c_str(),
                    bytes ? "" : " (undecodable)");
        stored_total += entry.stored.size();
        size_total += size;
    }
    std::printf("%10zu %10zu (%zu files; decompressed, stored)\n", size_total, stored_total,
                entries.size());
    return 0;
}

int cat(const AssetTable& table, std::string_view key) {
    const auto bytes = table.get(key);
    if (!bytes) {
        std::fprintf(stderr, "tavro-assets: no asset under the key %.*s\n",
                     static_cast<int>(key.size()), key.data());
        return 1;
    }
    if (std::fwrite(bytes->data(), 1, bytes->size(), stdout) != bytes->size() ||
        std::fflush(stdout) != 0) {
        std::perror("tavro-assets: write");
        return 1;
    }
    return 0;
}

int hashes(const AssetTable& table, std::string_view key) {
    for (const auto& hash : table.hashes(key)) {
        std::printf("%.*s\n", static_cast<int>(hash.text.size()), hash.text.data());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const AssetTable table = AssetTable::embedded();
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "list") return list(table);
    if (args.size() == 2 && args[0] == "cat") return cat(table, args[1]);
    if (args.size() == 2 && args[0] == "hashes") return hashes(table, args[1]);
    return usage();
}
