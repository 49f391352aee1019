/*
 * Builds the packed front-end asset table. read_front_end loads each regular file under a folder
 * as a key of the form /relative/path. PackedAssets::create places the path keys and the .html
 * page keys in separate perfect-hash layouts, gathers hash sources for script files and for pages'
 * inline scripts, compresses the files in parallel and lays everything out in slot order. The
 * finished table is spans and string views into vectors the pack owns, so each vector is filled
 * completely before any view into it is taken.
 */
#include "asset_pack.h"

#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "config/assets/perfect_hash.h"
#include "config/assets/script_hashes.h"

namespace tavro::tools {
namespace {

// Files over 256 KiB get quality 9 instead of the densest 11: a 300,000-byte file gets 9, while
// one of exactly 262,144 bytes still gets 11.
constexpr std::size_t kLargeFile = 256 * 1024;
constexpr int kDensestQuality = 11;
constexpr int kLargeFileQuality = 9;

Result<std::vector<std::uint8_t>> compress(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()));
    // The buffer is sized for the worst case so one call always fits; the encoder reports a zero
    // bound when the input is too large.
    if (out.empty()) return fail("brotli: input too large");
    std::size_t size = out.size();
    const int quality = brotli_quality_for(bytes.size());
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               bytes.data(), &size, out.data())) {
        return fail("brotli: the encoder failed");
    }
    out.resize(size);
    return out;
}

// Compresses the files on a few threads; the first failure wins.
Result<std::vector<std::vector<std::uint8_t>>> store_all(const std::vector<SourceFile>& files) {
    // Each index is taken by exactly one thread, which alone writes that result and error slot, so
    // they need no lock.
    std::vector<std::vector<std::uint8_t>> stored(files.size());
    std::vector<std::string> errors(files.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < files.size(); i = next++) {
            if (files[i].store == StoreAs::AsIs) {
                stored[i] = files[i].bytes;
                continue;
            }
            auto compressed = compress(files[i].bytes);
            if (compressed) {
                stored[i] = std::move(*compressed);
            } else {
                errors[i] = with_context(files[i].key, compressed.error());
            }
        }
    };
    // hardware_concurrency may report 0; the clamp keeps between 1 and 8 workers, with the calling
    // thread counted as one of them.
    const unsigned thread_count = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    {
        // The jthreads join as this block ends, so every slot is written before the errors are
        // read.
        std::vector<std::jthread> threads;
        for (unsigned t = 1; t < thread_count; ++t) threads.emplace_back(work);
        work();
    }
    // The reported error is the one with the lowest file index, not the earliest in time.
    for (const std::string& error : errors) {
        if (!error.empty()) return fail(error);
    }
    return stored;
}

bool is_script(std::string_view key) {
    return key.ends_with(".js") || key.ends_with(".mjs");
}
bool is_page(std::string_view key) {
    return key.ends_with(".html");
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

int brotli_quality_for(std::size_t size) {
    return size > kLargeFile ? kLargeFileQuality : kDensestQuality;
}

Result<std::vector<SourceFile>> read_front_end(const std::filesystem::path& folder) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        return fail(with_context(folder.string(), "not a folder"));
    }
    std::vector<SourceFile> files;
    // Links to folders are followed; an iteration error ends the loop and is returned below.
    std::filesystem::recursive_directory_iterator it(
        folder, std::filesystem::directory_options::follow_directory_symlink, error);
    for (; !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file(error)) {
            error.clear();  // a folder, a broken link or a special file: not part of the front end
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        // Reading to the end sets failbit along with eofbit, so only a failure short of the end
        // counts.
        if (!in && !in.eof()) return fail(with_context(it->path().string(), "cannot read"));
        // For a file assets/app.js under the folder the key becomes /assets/app.js, with forward
        // slashes on every system.
        const std::string relative = it->path().lexically_relative(folder).generic_string();
        files.push_back(SourceFile{"/" + relative, std::move(bytes), StoreAs::Brotli});
    }
    if (error) return fail(with_context(folder.string(), error.message()));
    std::ranges::sort(files, {}, &SourceFile::key);
    return files;
}

Result<std::unique_ptr<PackedAssets>> PackedAssets::create(std::vector<SourceFile> files) {
    // Sorted again so the layouts and the order of script hashes do not depend on the caller's
    // order.
    std::ranges::sort(files, {}, &SourceFile::key);
    for (const SourceFile& file : files) {
        if (!file.key.starts_with('/')) return fail(with_context(file.key, "a key starts with /"));
    }
    std::unique_ptr<PackedAssets> pack(new PackedAssets());

    // 1. Place the paths and the pages.
    std::vector<std::string_view> path_keys;
    // Maps a page's index in page_keys back to its index in files.
    std::vector<std::size_t> page_files;
    for (std::size_t i = 0; i < files.size(); ++i) {
        path_keys.push_back(files[i].key);
        if (is_page(files[i].key)) page_files.push_back(i);
    }
    const config::PerfectHashLayout paths = TAVRO_TRY(config::place_keys(path_keys));
    std::vector<std::string_view> page_keys;
    for (const std::size_t i : page_files) page_keys.push_back(files[i].key);
    const config::PerfectHashLayout pages = TAVRO_TRY(config::place_keys(page_keys));

    // 2. Hash texts: the script files in key order, then each page's inline scripts (pages in slot
    //    order). All texts exist before any view of them is taken.
    std::size_t script_count = 0;
    for (const SourceFile& file : files) {
        if (!is_script(file.key)) continue;
        pack->hash_texts_.push_back(TAVRO_TRY(config::script_hash_source(as_text(file.bytes))));
        ++script_count;
    }
    std::vector<std::size_t> page_hash_counts;
    // key_in_slot gives each page slot's index in page_keys, so page_hash_counts ends up in
    // page-slot order.
    for (const std::size_t page_index : pages.key_in_slot) {
        auto sources = TAVRO_TRY(
            config::inline_script_hash_sources(as_text(files[page_files[page_index]].bytes)));
        page_hash_counts.push_back(sources.size());
        std::ranges::move(sources, std::back_inserter(pack->hash_texts_));
    }
    for (std::size_t i = 0; i < pack->hash_texts_.size(); ++i) {
        // The first script_count texts came from script files and go to the global list; the rest
        // go to the page list, still grouped per page.
        auto& list = i < script_count ? pack->global_hashes_ : pack->page_hashes_;
        list.push_back(config::HashEntry{config::HashKind::Script, pack->hash_texts_[i]});
    }

    // 3. The stored values and keys in slot order.
    const auto stored = TAVRO_TRY(store_all(files));
    for (const std::size_t file_index : paths.key_in_slot) {
        pack->keys_.push_back(files[file_index].key);
        pack->original_sizes_.push_back(files[file_index].bytes.size());
        pack->blob_.insert(pack->blob_.end(), stored[file_index].begin(), stored[file_index].end());
    }
    std::size_t offset = 0;
    // Spans are taken only after the blob is complete. With stored sizes 5 and 3 in slots 0 and 1,
    // slot 0 views bytes 0 to 5 and slot 1 views bytes 5 to 8.
    for (std::size_t slot = 0; slot < paths.key_in_slot.size(); ++slot) {
        const std::size_t size = stored[paths.key_in_slot[slot]].size();
        pack->path_entries_.push_back(config::PathEntry{
            pack->keys_[slot], std::span<const std::uint8_t>(pack->blob_).subspan(offset, size)});
        offset += size;
    }

    // 4. Page entries: the page's key (the path entry's text) and its run of hashes.
    std::size_t first_hash = 0;
    for (std::size_t slot = 0; slot < pages.key_in_slot.size(); ++slot) {
        const std::string_view key = files[page_files[pages.key_in_slot[slot]]].key;
        // Every page key is also a path key, so the search finds it; the entry views the pack's
        // own string, not the one in files, which ends with this call.
        const auto path = std::ranges::find(pack->keys_, key);
        pack->page_entries_.push_back(
            config::PageEntry{*path, std::span<const config::HashEntry>(pack->page_hashes_)
                                         .subspan(first_hash, page_hash_counts[slot])});
        first_hash += page_hash_counts[slot];
    }

    // The displacements are copied into the pack so the table data can view them after the layouts
    // go out of scope.
    pack->path_displacements_ = paths.displacements;
    pack->page_displacements_ = pages.displacements;
    pack->data_ = config::AssetTableData{
        pack->path_displacements_, pack->path_entries_, paths.seed, pack->global_hashes_,
        pack->page_displacements_, pack->page_entries_, pages.seed};
    return pack;
}

}  // namespace tavro::tools
