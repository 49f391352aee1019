// Our own reading of a zip archive's central directory, and the rule for the entry names a bundle
// may hold.
//
// Why a reading of our own: the zip library rewrites a NUL byte inside a name to a space and may
// prefer a name from an extra field, so the name it reports is not the name that is stored. The
// installer takes every name from this reading (decoded as the format says: UTF-8 when the entry's
// flag 11 is set, else code page 437) and uses the library only for the data, after checking that
// both readings agree entry by entry.
//
// `read_directory_end` finds the end record (the last "PK\5\6" whose comment reaches exactly the
// end of the archive; the zip64 record when its locator stands before it) and gives the entry count
// and the directory's place without reading the entries, so an archive with too many entries is
// refused before they are walked. `read_central_directory` walks the entries; it keeps for each one
// its flags, method and where its name lies, and never holds more than one name at a time.
//
// Failures are texts that already say what kind of fault they are: "invalid Zip archive: {why}"
// for a malformed directory, "unsupported Zip archive: Multi-disk zip archives not supported",
// "i/o error" when the source cannot be read where the directory points.
//
// Pure functions over a `ByteSource`; any thread, one source per thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace tavro::zip {

// Random-access bytes of an archive.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    [[nodiscard]] virtual std::uint64_t size() const = 0;
    // Fills `out` from `offset`; an error when fewer bytes are there.
    [[nodiscard]] virtual Status read_at(std::uint64_t offset,
                                         std::span<std::uint8_t> out) const = 0;
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    [[nodiscard]] std::uint64_t size() const override { return bytes_.size(); }
    [[nodiscard]] Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;

private:
    std::span<const std::uint8_t> bytes_;
};

// An open file (the descriptor is not owned), read with pread.
class FileSource final : public ByteSource {
public:
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    [[nodiscard]] std::uint64_t size() const override { return size_; }
    [[nodiscard]] Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;

private:
    int fd_;
    std::uint64_t size_;
};

struct DirectoryEnd {
    std::uint64_t entry_count = 0;
    std::uint64_t directory_offset = 0;
    std::uint64_t directory_size = 0;
};

// The general-purpose flag bits the installer looks at.
inline constexpr std::uint16_t kFlagEncrypted = 1U << 0;
inline constexpr std::uint16_t kFlagUtf8Name = 1U << 11;
inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;

struct CentralEntry {
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint64_t name_offset = 0;  // where the stored name lies in the source
    std::uint16_t name_length = 0;
};

[[nodiscard]] Result<DirectoryEnd> read_directory_end(const ByteSource& source);

[[nodiscard]] Result<std::vector<CentralEntry>> read_central_directory(const ByteSource& source,
                                                                       const DirectoryEnd& end);

// The stored bytes of the entry's name.
[[nodiscard]] Result<std::string> read_stored_name(const ByteSource& source,
                                                   const CentralEntry& entry);

// The stored name as text: UTF-8 when flag 11 is set (ill-formed UTF-8 is an invalid archive),
// else code page 437 converted to UTF-8.
[[nodiscard]] Result<std::string> decode_entry_name(std::string_view stored, std::uint16_t flags);

// The entry-name rule. A name is safe when it holds no NUL, has no drive prefix ("C:") and does
// not begin at the root ("/" or "\"), and walking its components (split at "/" and "\") never
// climbs above the top: "." changes nothing, ".." climbs one level and is unsafe at the top.
[[nodiscard]] bool is_safe_entry_name(std::string_view name);

// Where a safe name lands, as plain components: "." and empty components dropped, ".." taking
// the previous component away ("a/../b" lands as "b", "a\b" as "a" then "b").
[[nodiscard]] std::vector<std::string_view> entry_components(std::string_view name);

// A name that ends in "/" or "\" is a directory entry.
[[nodiscard]] bool is_directory_name(std::string_view name);

}  // namespace tavro::zip
