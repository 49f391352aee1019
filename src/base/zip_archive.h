// Opening a zip archive the way bundle installation trusts one, for every reader of a downloaded
// zip (a web bundle, a shell installer).
//
// `open_zip_archive` reads the archive's own central directory (zip_names.h) and opens it with the
// zip library over the same bytes; the entry count is bounded before any entry is walked, and both
// readings must agree entry by entry, so the names a caller checks are the entries it reads.
// `open_zip_entry` refuses what the library would read without asking: encrypted entries and any
// method but stored and deflate.
//
// Failures are texts that already say what kind of fault they are (zip_names.h): "invalid Zip
// archive: {why}", "unsupported Zip archive: {why}", "i/o error", "too many entries"; a failing
// read of an entry's bytes is `zip_read_failure` ("Invalid checksum" for a CRC mismatch).
//
// Any thread; one archive per thread at a time.
#pragma once

#include <zip.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/zip_names.h"

namespace tavro::zip {

// The most entries a zip we read may have (a web bundle, a shell installer).
inline constexpr std::size_t kMaxZipEntries = 20'000;
// One read while copying an entry.
inline constexpr std::size_t kCopyBufferSize = 32'768;

struct ZipArchiveCloser {
    void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
struct ZipEntryCloser {
    void operator()(zip_file_t* entry) const noexcept { zip_fclose(entry); }
};
using ZipArchiveHandle = std::unique_ptr<zip_t, ZipArchiveCloser>;
using ZipEntryStream = std::unique_ptr<zip_file_t, ZipEntryCloser>;

// The open archive: our own reading of its directory and the zip library's, which agree.
struct ZipArchive {
    std::vector<CentralEntry> entries;
    ZipArchiveHandle archive;
};

// The zip library's reason for a failure to open the archive or an entry.
[[nodiscard]] std::string zip_open_failure(zip_error_t* error);

// The text of a failing read of an entry's bytes.
[[nodiscard]] std::string zip_read_failure(zip_file_t* entry);

// Opens the archive whose bytes `source` gives, the library reading `library_source` (the same
// bytes), which this call takes over whatever it answers. More than `max_entries` entries fail
// with "too many entries".
[[nodiscard]] Result<ZipArchive> open_zip_archive(const ByteSource& source,
                                                  zip_source_t* library_source,
                                                  std::size_t max_entries);

// The same over bytes in memory, which must outlive the archive.
[[nodiscard]] Result<ZipArchive> open_zip_archive(std::span<const std::uint8_t> bytes,
                                                  std::size_t max_entries);

// The same over the first `size` bytes of the open file `fd`, which stays the caller's and must
// stay open while the archive is. Both readings stop at `size`, whatever follows in the file, so
// the bytes read are the bytes a caller hashed up to that size. A descriptor that cannot be
// duplicated for the library is "i/o error: {the system's text}".
[[nodiscard]] Result<ZipArchive> open_zip_archive(int fd, std::uint64_t size,
                                                  std::size_t max_entries);

// The library's stream of entry `index`, after the checks it would not make itself.
[[nodiscard]] Result<ZipEntryStream> open_zip_entry(zip_t* archive, const CentralEntry& entry,
                                                    std::size_t index);

}  // namespace tavro::zip
