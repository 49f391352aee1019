#include "config/assets/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "base/text.h"
#include "config/assets/perfect_hash.h"

namespace tavro::config {
namespace {

// Both sides of the decoder work through windows of this size, so a large file never needs a
// second copy of its compressed bytes and the decoder's output arrives in small steps.
constexpr std::size_t kStreamBufferSize = 4096;

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const noexcept {
        BrotliDecoderDestroyInstance(state);
    }
};

// One Brotli stream, decoded whole; nothing when it is not valid or ends early. Bytes after the
// end of the stream are not read.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stored) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return std::nullopt;

    // The output starts with the stored length as its capacity; compressed text grows.
    std::vector<std::uint8_t> out;
    out.reserve(stored.size());
    std::uint8_t out_buffer[kStreamBufferSize];
    std::size_t consumed = 0;
    std::size_t available_in = 0;
    const std::uint8_t* next_in = stored.data();

    for (;;) {
        if (available_in == 0) {
            available_in = std::min(kStreamBufferSize, stored.size() - consumed);
            next_in = stored.data() + consumed;
            consumed += available_in;
        }
        std::size_t available_out = kStreamBufferSize;
        std::uint8_t* next_out = out_buffer;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.insert(out.end(), out_buffer, out_buffer + (kStreamBufferSize - available_out));
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                // A stream cut short: all input is spent and the decoder still waits.
                if (available_in == 0 && consumed == stored.size()) return std::nullopt;
                break;
            case BROTLI_DECODER_RESULT_ERROR:
                // The partial output goes with `out`.
                return std::nullopt;
        }
    }
}

// A key from a relative path: its non-empty "/"-separated components behind a leading "/".
std::string key_of(std::string_view relative_path) {
    std::string key;
    key.reserve(relative_path.size() + 1);
    std::size_t start = 0;
    while (start <= relative_path.size()) {
        std::size_t end = relative_path.find('/', start);
        if (end == std::string_view::npos) end = relative_path.size();
        if (end > start) {
            key.push_back('/');
            key.append(relative_path.substr(start, end - start));
        }
        start = end + 1;
    }
    return key.empty() ? std::string("/") : key;
}

}  // namespace

const PathEntry* AssetTable::find(std::string_view key) const {
    const auto slot =
        slot_for(key, data_.path_displacements, data_.path_entries.size(), data_.path_seed);
    if (!slot) return nullptr;
    const PathEntry& entry = data_.path_entries[*slot];
    return entry.key == key ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
    // Look the key up; absent → nothing.
    const PathEntry* entry = find(key);
    if (!entry) return std::nullopt;
    // Decompress, or nothing.
    return decompress(entry->stored);
}

PageHashes AssetTable::hashes(std::string_view page_key) const {
    std::span<const HashEntry> page;
    const auto slot =
        slot_for(page_key, data_.page_displacements, data_.page_entries.size(), data_.page_seed);
    if (slot && data_.page_entries[*slot].key == page_key) page = data_.page_entries[*slot].hashes;
    return PageHashes(data_.global_hashes, page);
}

std::array<std::string, 4> AssetTable::candidate_keys(std::string_view request_path) {
    // One trailing "/" dropped, then percent-decoded (as UTF-8, ill-formed read as U+FFFD).
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    std::string path = text::utf8_lossy(text::percent_decode(request_path));
    // One leading "/" dropped; the empty path is the index page.
    if (path.starts_with('/')) path.erase(0, 1);
    if (path.empty()) path = "index.html";
    // The path, then with ".html", then with "/index.html", then the index page.
    return {key_of(path), key_of(path + ".html"), key_of(path + "/index.html"),
            key_of("index.html")};
}

std::optional<ResolvedAsset> AssetTable::resolve(std::string_view request_path) const {
    for (std::string& key : candidate_keys(request_path)) {
        if (auto bytes = get(key)) return ResolvedAsset{std::move(key), std::move(*bytes)};
    }
    return std::nullopt;
}

}  // namespace tavro::config
