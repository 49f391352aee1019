/*
 * Reads a zip archive's central directory without the zip library. It scans the archive tail
 * backwards for the end record and follows a zip64 locator when one stands just before it. Then it
 * walks the entry headers through one chunked buffer, keeping each entry's flags, method and where
 * its name lies. A ByteSource supplies the bytes, either from memory or by pread on a descriptor,
 * and every read outside the source is an i/o error. Name helpers decode a stored name to UTF-8,
 * check its components against climbing above the top, and list the components it lands in.
 */
#include "base/zip_names.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/text.h"

namespace tavro::zip {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
// Sizes in bytes of the fixed part of each record, matching the field offsets read below; the end
// record's comment length is its last field, at offset 20.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralHeaderSize = 46;
// The largest comment a 16-bit length field can give.
constexpr std::size_t kMaxCommentSize = 0xFFFF;
// How much of the directory is read at once while walking it.
constexpr std::size_t kWalkChunk = 64 * 1024;

// Code page 437 from 0x80 to 0xFF; below 0x80 it is ASCII.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

std::unexpected<std::string> invalid(std::string_view why) {
    return fail(with_context("invalid Zip archive", why));
}

std::unexpected<std::string> io_failure() {
    return fail("i/o error");
}

// Little-endian: bytes 0x34, 0x12 give 0x1234.
std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) |
           (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// The low 32 bits come first, as in every multi-byte field of the format.
std::uint64_t le64(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint64_t>(le32(bytes, at)) |
           (static_cast<std::uint64_t>(le32(bytes, at + 4)) << 32);
}

// A 32-bit field of the classic end record must be the zip64 marker or agree with the zip64 one.
bool agrees(std::uint64_t classic, std::uint64_t marker, std::uint64_t zip64) {
    // With marker 0xFFFF, a classic count of 0xFFFF agrees with any zip64 count, 5 agrees with 5,
    // and 5 against 6 fails.
    return classic == marker || classic == zip64;
}

// The zip64 end record that the locator before `end_offset` points to, or nothing without one.
Result<std::optional<DirectoryEnd>> read_zip64_end(const ByteSource& source,
                                                   std::uint64_t end_offset,
                                                   std::span<const std::uint8_t> classic) {
    // With fewer than 20 bytes before the end record there is no room for a locator, which means a
    // classic archive rather than an error.
    if (end_offset < kZip64LocatorSize) return std::optional<DirectoryEnd>();
    std::array<std::uint8_t, kZip64LocatorSize> locator{};
    if (!source.read_at(end_offset - kZip64LocatorSize, locator)) return io_failure();
    if (le32(locator, 0) != kZip64LocatorSignature) return std::optional<DirectoryEnd>();
    // A nonzero disk field or a disk count above one is refused as multi-disk.
    if (le32(locator, 4) != 0 || le32(locator, 16) > 1) {
        return fail("unsupported Zip archive: Multi-disk zip archives not supported");
    }
    const std::uint64_t record_offset = le64(locator, 8);
    // The record must fit whole before the locator. The first test keeps the subtraction from
    // wrapping; for example, with the locator at 180, a record at 124 fits exactly and one at 125
    // does not.
    if (record_offset > end_offset - kZip64LocatorSize ||
        end_offset - kZip64LocatorSize - record_offset < kZip64EndSize) {
        return invalid("zip64 end record out of place");
    }
    std::array<std::uint8_t, kZip64EndSize> record{};
    if (!source.read_at(record_offset, record)) return io_failure();
    if (le32(record, 0) != kZip64EndSignature) return invalid("no zip64 end record");
    // Both disk fields must be zero, and the entries on this disk must equal the total.
    if (le32(record, 16) != 0 || le32(record, 20) != 0 || le64(record, 24) != le64(record, 32)) {
        return fail("unsupported Zip archive: Multi-disk zip archives not supported");
    }
    DirectoryEnd end{
        .entry_count = le64(record, 32),
        .directory_offset = le64(record, 48),
        .directory_size = le64(record, 40),
    };
    if (!agrees(le16(classic, 10), 0xFFFF, end.entry_count) ||
        !agrees(le32(classic, 12), 0xFFFFFFFF, end.directory_size) ||
        !agrees(le32(classic, 16), 0xFFFFFFFF, end.directory_offset)) {
        return invalid("zip64 end record disagrees with the end record");
    }
    // The directory must end at or before the zip64 record; the first test keeps the subtraction
    // from wrapping.
    if (end.directory_offset > record_offset ||
        end.directory_size > record_offset - end.directory_offset) {
        return invalid("central directory out of place");
    }
    return std::optional<DirectoryEnd>(end);
}

// Reads the directory region front to back through one buffer.
class Walker {
public:
    // Walks the half-open region [begin, end); the buffer starts empty, so the first take always
    // reads.
    Walker(const ByteSource& source, std::uint64_t begin, std::uint64_t end)
        : source_(source), position_(begin), end_(end) {}

    [[nodiscard]] std::uint64_t position() const { return position_; }

    // The next `size` bytes (at most kWalkChunk), or an error when the region ends first.
    Result<std::span<const std::uint8_t>> take(std::size_t size) {
        // The region check comes before any read, so a header running past the directory end fails
        // as invalid rather than as i/o.
        if (end_ - position_ < size) return invalid("central directory ends inside an entry");
        // The buffer is refilled when the wanted bytes are not all in it. For example, in a
        // 100,000-byte directory the first read covers 65,536 bytes; a header at 65,530 then
        // reloads from 65,530 with the remaining 34,470.
        if (position_ < buffer_start_ || position_ + size > buffer_start_ + buffer_.size()) {
            const std::uint64_t want = std::min<std::uint64_t>(kWalkChunk, end_ - position_);
            buffer_.resize(static_cast<std::size_t>(want));
            if (!source_.read_at(position_, buffer_)) return io_failure();
            buffer_start_ = position_;
        }
        const auto offset = static_cast<std::size_t>(position_ - buffer_start_);
        position_ += size;
        // The span points into buffer_, so it is valid only until the next take refills it.
        return std::span<const std::uint8_t>(buffer_).subspan(offset, size);
    }

    // Moves past names, extra fields and comments without reading them; only the bounds are
    // checked.
    Status skip(std::uint64_t size) {
        if (end_ - position_ < size) return invalid("central directory ends inside an entry");
        position_ += size;
        return {};
    }

private:
    const ByteSource& source_;
    std::uint64_t position_;
    std::uint64_t end_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t buffer_start_ = 0;
};

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

bool has_drive_prefix(std::string_view name) {
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// Calls `visit` with each component between separators, empty ones included.
template <class Visit>
void for_each_component(std::string_view name, Visit visit) {
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || is_separator(name[i])) {
            visit(name.substr(begin, i - begin));
            begin = i + 1;
        }
    }
}

}  // namespace

Status MemorySource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    // Comparing the remainder rather than offset plus size avoids overflow.
    if (offset > bytes_.size() || bytes_.size() - offset < out.size()) return io_failure();
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return {};
}

// Reads are bounded by size_, not by the file's real length.
Status FileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (offset > size_ || size_ - offset < out.size()) return io_failure();
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n =
            ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        // Short reads loop; an interrupted call is retried, and end of file before the span is
        // full is an i/o error.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return io_failure();
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<DirectoryEnd> read_directory_end(const ByteSource& source) {
    const std::uint64_t size = source.size();
    if (size < kEndSize) return invalid("no end of central directory");
    // The tail that can hold the end record with the longest comment.
    const std::uint64_t tail_size = std::min<std::uint64_t>(size, kEndSize + kMaxCommentSize);
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(tail_size));
    if (!source.read_at(size - tail_size, tail)) return io_failure();

    // The record nearest the end whose comment reaches exactly the end of the archive.
    std::optional<std::size_t> found;
    // The scan starts at the last offset where a whole record fits (at is decremented before use)
    // and moves backwards. A signature found inside a comment is skipped unless its own comment
    // length reaches exactly the end.
    for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
        if (le32(tail, at) == kEndSignature && at + kEndSize + le16(tail, at + 20) == tail.size()) {
            found = at;
            break;
        }
    }
    if (!found) return invalid("no end of central directory");
    const std::span<const std::uint8_t> record =
        std::span<const std::uint8_t>(tail).subspan(*found);
    // This is the record's absolute offset in the source.
    const std::uint64_t end_offset = size - tail_size + *found;

    // When a locator is present, the zip64 record gives every value and the classic fields are
    // only checked against it.
    auto zip64 = TAVRO_TRY(read_zip64_end(source, end_offset, record));
    if (zip64) return *zip64;

    // The fields at offsets 4 and 6 are disk fields and must be zero; the entries on this disk
    // must equal the total.
    if (le16(record, 4) != 0 || le16(record, 6) != 0 || le16(record, 8) != le16(record, 10)) {
        return fail("unsupported Zip archive: Multi-disk zip archives not supported");
    }
    DirectoryEnd end{
        .entry_count = le16(record, 10),
        .directory_offset = le32(record, 16),
        .directory_size = le32(record, 12),
    };
    // The directory must end at or before the end record.
    if (end.directory_offset > end_offset ||
        end.directory_size > end_offset - end.directory_offset) {
        return invalid("central directory out of place");
    }
    return end;
}

Result<std::vector<CentralEntry>> read_central_directory(const ByteSource& source,
                                                         const DirectoryEnd& end) {
    // Every entry takes at least a header, so the count is bounded by the directory's size before
    // anything is reserved for it.
    if (end.entry_count > end.directory_size / kCentralHeaderSize) {
        return invalid("more entries than the central directory can hold");
    }
    std::vector<CentralEntry> entries;
    entries.reserve(static_cast<std::size_t>(end.entry_count));
    Walker walker(source, end.directory_offset, end.directory_offset + end.directory_size);
    for (std::uint64_t i = 0; i < end.entry_count; ++i) {
        const auto header = TAVRO_TRY(walker.take(kCentralHeaderSize));
        if (le32(header, 0) != kCentralSignature) return invalid("bad central directory entry");
        // Zero and the 0xFFFF marker are the only accepted values at offset 34.
        if (le16(header, 34) != 0 && le16(header, 34) != 0xFFFF) {
            return fail("unsupported Zip archive: Multi-disk zip archives not supported");
        }
        // The name starts right after the header, where the walker now stands.
        CentralEntry entry{
            .flags = le16(header, 8),
            .method = le16(header, 10),
            .name_offset = walker.position(),
            .name_length = le16(header, 28),
        };
        // Name, extra-field and comment lengths are summed in 64 bits, and skip refuses a total
        // that runs past the directory.
        const std::uint64_t rest =
            std::uint64_t{entry.name_length} + le16(header, 30) + le16(header, 32);
        TAVRO_TRY(walker.skip(rest));
        entries.push_back(entry);
    }
    return entries;
}

Result<std::string> read_stored_name(const ByteSource& source, const CentralEntry& entry) {
    // The name is read as raw bytes, so it may contain NUL bytes.
    std::string name(entry.name_length, '\0');
    std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(name.data()), name.size());
    if (!source.read_at(entry.name_offset, out)) return io_failure();
    return name;
}

Result<std::string> decode_entry_name(std::string_view stored, std::uint16_t flags) {
    // With flag 11 set, the bytes are validated as UTF-8 and kept as they are.
    if ((flags & kFlagUtf8Name) != 0) {
        if (!text::is_valid_utf8(stored)) return invalid("entry name is not UTF-8");
        return std::string(stored);
    }
    std::string out;
    out.reserve(stored.size());
    for (const char c : stored) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out.push_back(c);
        } else {
            // A byte of 0x80 or above indexes the table at byte - 0x80 and is appended as UTF-8.
            text::append_utf8(out, kCp437High[byte - 0x80]);
        }
    }
    return out;
}

bool is_safe_entry_name(std::string_view name) {
    // The NUL test comes first; after it an empty name counts as acceptable.
    if (name.find('\0') != std::string_view::npos) return false;
    if (name.empty()) return true;
    if (is_separator(name.front()) || has_drive_prefix(name)) return false;
    // depth counts the levels entered so far. For example, "a/../../b" reaches "..", at depth 0,
    // so safe becomes false; later components cannot set it back.
    long depth = 0;
    bool safe = true;
    for_each_component(name, [&](std::string_view component) {
        if (component.empty() || component == ".") return;
        if (component == "..") {
            if (depth == 0) safe = false;
            --depth;
            return;
        }
        ++depth;
    });
    return safe;
}

// At the top, ".." is simply dropped, so the result matches the name's meaning only for names
// is_safe_entry_name accepts; the views point into `name`, so it must outlive them.
std::vector<std::string_view> entry_components(std::string_view name) {
    std::vector<std::string_view> components;
    for_each_component(name, [&](std::string_view component) {
        if (component.empty() || component == ".") return;
        if (component == "..") {
            // For example, "a/b/../c" lands as "a", "c".
            if (!components.empty()) components.pop_back();
            return;
        }
        components.push_back(component);
    });
    return components;
}

bool is_directory_name(std::string_view name) {
    // A trailing "/" or "\" marks a directory; an empty name is not one.
    return !name.empty() && is_separator(name.back());
}

}  // namespace tavro::zip
