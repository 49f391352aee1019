// Packing a front end into an asset table: every file compressed as one Brotli stream, the script
// hashes of the content security policy (one per ".js"/".mjs" file, and each HTML page's inline
// scripts), and the perfect-hash layout of both maps.
//
// The build-time generator writes a packed table out as sources for the program; tests and
// benchmarks use a packed table directly, through `table()`.
//
// Ownership: a `PackedAssets` owns every byte its table refers to and is never moved (it lives
// behind a unique_ptr), so the views of `table()` stay valid while it lives.
// Threads: `create` may run on any thread (it compresses on a few threads of its own); a finished
// pack is immutable and may be read from any thread.
// Errors: a repeated key, a key without its leading "/", an encoder or hashing failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "config/assets/asset_table.h"

namespace tavro::tools {

// How a file's bytes become its stored value.
enum class StoreAs : std::uint8_t {
    Brotli,  // compressed as one Brotli stream (every file of a real front end)
    AsIs,    // stored exactly as given: a stream compressed elsewhere, or bytes that are not one
};

struct SourceFile {
    std::string key;  // "/index.html"
    std::vector<std::uint8_t> bytes;
    StoreAs store = StoreAs::Brotli;
};

// Reads every regular file under `folder` (symbolic links followed, dot files included) as
// key "/" + its path relative to the folder, in key order.
[[nodiscard]] Result<std::vector<SourceFile>> read_front_end(const std::filesystem::path& folder);

// The Brotli quality for a file of this size: the densest for ordinary files, a faster one for
// very large files so that a build stays quick.
[[nodiscard]] int brotli_quality_for(std::size_t size);

class PackedAssets {
public:
    // Packs the files (keys must start with "/") in four steps:
    //   1. place the paths and the pages in their perfect-hash maps;
    //   2. the hash texts: the script files' in key order, then each page's inline scripts';
    //   3. the stored (compressed) values and their keys, in slot order;
    //   4. the page entries: each page's key and its run of hashes.
    // Hashes are computed over each file's given bytes.
    [[nodiscard]] static Result<std::unique_ptr<PackedAssets>> create(
        std::vector<SourceFile> files);

    PackedAssets(const PackedAssets&) = delete;
    PackedAssets& operator=(const PackedAssets&) = delete;

    [[nodiscard]] config::AssetTable table() const { return config::AssetTable(data_); }
    [[nodiscard]] const config::AssetTableData& data() const { return data_; }

    // All stored values back to back, in slot order; each path entry's bytes lie inside it.
    [[nodiscard]] const std::vector<std::uint8_t>& blob() const { return blob_; }
    [[nodiscard]] std::size_t offset_of(const config::PathEntry& entry) const {
        return static_cast<std::size_t>(entry.stored.data() - blob_.data());
    }
    // The decompressed size of the file in slot `slot`.
    [[nodiscard]] std::size_t original_size(std::size_t slot) const {
        return original_sizes_[slot];
    }

private:
    PackedAssets() = default;

    std::vector<std::uint8_t> blob_;
    std::vector<std::size_t> original_sizes_;
    std::vector<std::string> keys_;        // slot order
    std::vector<std::string> hash_texts_;  // every hash text, each once per use
    std::vector<config::HashEntry> global_hashes_;
    std::vector<config::HashEntry> page_hashes_;  // the pages' lists back to back
    std::vector<config::PathEntry> path_entries_;
    std::vector<config::PageEntry> page_entries_;
    std::vector<config::Displacement> path_displacements_;
    std::vector<config::Displacement> page_displacements_;
    config::AssetTableData data_;
};

}  // namespace tavro::tools
