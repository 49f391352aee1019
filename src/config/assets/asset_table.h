// The front end compiled into the program: every file of the front-end folder, each stored as one
// Brotli stream, with the script hashes that the content security policy needs.
//
// Data: the tables (keys, compressed bytes, hash texts, perfect-hash maps) are constant data of the
// program (or, for a table built at run time, of whoever built it) and are never copied or freed
// here. `AssetTableData` is the 96-byte descriptor that refers to them; an `AssetTable` holds a
// copy of that descriptor and nothing else, so it is cheap to copy and its views stay valid as long
// as the data they refer to (for the embedded table: the life of the process).
//
// Keys are absolute paths inside the front-end folder with "/" separators: "/index.html",
// "/channel/index.html", "/w/docs/index.html". Lookups are exact: a key that differs in case, lacks
// the leading "/" or names a folder misses.
//
// Threads: all data is immutable; every method may be called from any thread at the same time.
// Each `get` decompresses into buffers of its own.
//
// Errors: none are produced. A missing key and a stored value that does not decompress give the
// same answer, nothing; what a server answers then is the server's business.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::config {

// What a hash entry hashes. The generator records only script hashes; a style hash would be added
// to the policy's style-src directive instead of script-src.
enum class HashKind : std::uint8_t { Script, Style };

// A source expression of the content security policy: "'sha256-" + the 44-character padded standard
// base64 text of a SHA-256 digest + "'", 53 characters in all.
struct HashEntry {
    HashKind kind = HashKind::Script;
    std::string_view text;
};

inline constexpr std::size_t kHashSourceLength = 53;

// One file: its key and its bytes as stored (one Brotli stream).
struct PathEntry {
    std::string_view key;
    std::span<const std::uint8_t> stored;
};

// One HTML page: its key and the hashes of its inline scripts (script elements without a src
// attribute), in document order.
struct PageEntry {
    std::string_view key;
    std::span<const HashEntry> hashes;
};

// One pair of the hash-and-displace perfect hash (see perfect_hash.h).
struct Displacement {
    std::uint32_t d1 = 0;
    std::uint32_t d2 = 0;
};

// The descriptor of a table. The seeds were chosen by the generator so that hashing its keys gives
// no collisions; they mean nothing else. Entries stand in the slots of their map.
struct AssetTableData {
    std::span<const Displacement> path_displacements;
    std::span<const PathEntry> path_entries;
    std::uint64_t path_seed = 0;
    std::span<const HashEntry> global_hashes;  // one per script file (".js", ".mjs"), in key order
    std::span<const Displacement> page_displacements;
    std::span<const PageEntry> page_entries;
    std::uint64_t page_seed = 0;
};

// The hashes for one page: the global list, then the page's own list. A forward range of
// `HashEntry` that refers to the table's data.
class PageHashes {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = HashEntry;
        using difference_type = std::ptrdiff_t;
        using pointer = const HashEntry*;
        using reference = const HashEntry&;

        Iterator() = default;
        reference operator*() const {
            return position_ < first_.size() ? first_[position_]
                                             : second_[position_ - first_.size()];
        }
        pointer operator->() const { return &**this; }
        Iterator& operator++() {
            ++position_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++position_;
            return before;
        }
        // Iterators of one range compare by position.
        friend bool operator==(const Iterator& a, const Iterator& b) {
            return a.position_ == b.position_;
        }

    private:
        friend class PageHashes;
        Iterator(std::span<const HashEntry> first, std::span<const HashEntry> second,
                 std::size_t position)
            : first_(first), second_(second), position_(position) {}

        std::span<const HashEntry> first_;
        std::span<const HashEntry> second_;
        std::size_t position_ = 0;
    };

    PageHashes(std::span<const HashEntry> global, std::span<const HashEntry> page)
        : global_(global), page_(page) {}

    [[nodiscard]] Iterator begin() const { return Iterator(global_, page_, 0); }
    [[nodiscard]] Iterator end() const { return Iterator(global_, page_, size()); }
    [[nodiscard]] std::size_t size() const { return global_.size() + page_.size(); }
    [[nodiscard]] std::span<const HashEntry> global() const { return global_; }
    [[nodiscard]] std::span<const HashEntry> page() const { return page_; }

private:
    std::span<const HashEntry> global_;
    std::span<const HashEntry> page_;
};

// A file found by the resolver: the key that hit and the decompressed bytes.
struct ResolvedAsset {
    std::string key;
    std::vector<std::uint8_t> bytes;
};

class AssetTable {
public:
    // Views `data`, which must outlive the table (a run-time table's owner keeps it alive).
    explicit AssetTable(const AssetTableData& data) : data_(data) {}

    // The front end compiled into this program. Defined by the index that the build generates from
    // the front-end folder: link `tavro_config_assets_embedded` to have it.
    [[nodiscard]] static AssetTable embedded();

    // The stored entry under exactly `key`, without decompressing: one hash, one slot, one key
    // comparison, no allocation.
    [[nodiscard]] const PathEntry* find(std::string_view key) const;

    // The decompressed bytes of the file under exactly `key`, in a buffer the caller owns; nothing
    // when the key is absent or the stored bytes are not one complete, valid Brotli stream.
    // Decompresses anew on every call; nothing is cached.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

    // Every file, as key and stored bytes, in the order of the entry list.
    [[nodiscard]] std::span<const PathEntry> entries() const { return data_.path_entries; }

    // The global script hashes, then the inline-script hashes of the page under exactly `page_key`
    // when it is a page of the table (otherwise the global hashes alone).
    [[nodiscard]] PageHashes hashes(std::string_view page_key) const;

    // The resolver of the front end's URI scheme. `candidate_keys` gives the four keys asked for a
    // request path, in order: the path, the path + ".html", the path + "/index.html", and
    // "/index.html". The path is read as follows: one trailing "/" dropped, percent-decoded (bad
    // escapes kept, ill-formed UTF-8 read as U+FFFD), one leading "/" dropped, "index.html" when
    // empty; a key joins the path's non-empty "/"-separated components behind a leading "/".
    // "channel/" thus gives "/channel", "/channel.html", "/channel/index.html", "/index.html".
    [[nodiscard]] static std::array<std::string, 4> candidate_keys(std::string_view request_path);

    // The first candidate key whose `get` gives bytes; nothing when all four miss.
    [[nodiscard]] std::optional<ResolvedAsset> resolve(std::string_view request_path) const;

    [[nodiscard]] const AssetTableData& data() const { return data_; }

private:
    AssetTableData data_;
};

static_assert(sizeof(AssetTableData) == 96, "the descriptor is five spans and two seeds");

}  // namespace tavro::config
