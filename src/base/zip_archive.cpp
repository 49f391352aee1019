/*
 * Opens a zip archive twice over the same bytes, once with the reading in zip_names.h and once
 * with the zip library, and only hands out the pair when both agree on the entry count and on
 * every stored name. The memory and descriptor overloads each build the library's source first and
 * then pass it, with a matching ByteSource, to the core overload. That overload takes over the
 * library source whatever it returns. Entry streams are opened separately with open_zip_entry.
 * That call checks encryption and method against both readings before the library reads any data.
 */
#include "base/zip_archive.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/fd.h"
#include "base/files.h"

namespace tavro::zip {

// Maps the library's error code to a fixed text. Every password or encryption code gives the same
// text, and any code not listed is reported as an invalid archive with the library's own message
// as context.
std::string zip_open_failure(zip_error_t* error) {
    switch (zip_error_code_zip(error)) {
        case ZIP_ER_NOPASSWD:
        case ZIP_ER_ENCRNOTSUPP:
        case ZIP_ER_WRONGPASSWD:
            return "unsupported Zip archive: Password required to decrypt file";
        case ZIP_ER_COMPNOTSUPP:
            return "unsupported Zip archive: Compression method not supported";
        case ZIP_ER_MULTIDISK:
            return "unsupported Zip archive: Multi-disk zip archives not supported";
        case ZIP_ER_EOF:
        case ZIP_ER_READ:
        case ZIP_ER_SEEK:
            return "i/o error";
        default:
            return with_context("invalid Zip archive", zip_error_strerror(error));
    }
}

// A CRC mismatch gets its own short text; every other read failure passes the library's message
// through unchanged.
std::string zip_read_failure(zip_file_t* entry) {
    zip_error_t* error = zip_file_get_error(entry);
    if (zip_error_code_zip(error) == ZIP_ER_CRC) return "Invalid checksum";
    return zip_error_strerror(error);
}

// Until the release below, `owned` frees the library source on every early return, including a
// failed zip_open_from_source.
Result<ZipArchive> open_zip_archive(const ByteSource& source, zip_source_t* library_source,
                                    std::size_t max_entries) {
    // The library's source is ours until the library has taken it.
    std::unique_ptr<zip_source_t, decltype(&zip_source_free)> owned(library_source,
                                                                    &zip_source_free);
    // The entry count comes from the end record alone, so an archive with, say, 20,001 entries
    // fails against kMaxZipEntries before read_central_directory reserves or walks anything.
    auto end = TAVRO_TRY(read_directory_end(source));
    if (end.entry_count > max_entries) return fail("too many entries");
    auto entries = TAVRO_TRY(read_central_directory(source, end));
    zip_error_t error;
    zip_error_init(&error);
    // Without the library's consistency check, which refuses a name given twice: the directory is
    // the one authority here, and our own reading of it has been checked already.
    ZipArchiveHandle archive(zip_open_from_source(owned.get(), ZIP_RDONLY, &error));
    if (!archive) {
        std::string reason = zip_open_failure(&error);
        zip_error_fini(&error);
        return fail(std::move(reason));
    }
    (void)owned.release();  // libzip owns the source now
    zip_error_fini(&error);
    // Both readings must agree entry by entry, or the names checked are not the entries read.
    constexpr std::string_view kTwoWays =
        "invalid Zip archive: the central directory reads two ways";
    // A count mismatch means the library found a different directory than ours, so no name check
    // could be trusted.
    if (zip_get_num_entries(archive.get(), 0) != static_cast<zip_int64_t>(entries.size())) {
        return fail(std::string(kTwoWays));
    }
    // Index i in our entries and index i in the library must name the same stored bytes;
    // ZIP_FL_ENC_RAW asks the library for the bytes undecoded.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto stored = TAVRO_TRY(read_stored_name(source, entries[i]));
        // The library shows a NUL inside a name as a space.
        std::replace(stored.begin(), stored.end(), '\0', ' ');
        const char* library_name = zip_get_name(archive.get(), i, ZIP_FL_ENC_RAW);
        if (library_name == nullptr || stored != library_name) return fail(std::string(kTwoWays));
    }
    return ZipArchive{std::move(entries), std::move(archive)};
}

Result<ZipArchive> open_zip_archive(std::span<const std::uint8_t> bytes, std::size_t max_entries) {
    zip_error_t error;
    zip_error_init(&error);
    // A freep of 0 leaves the bytes with the caller, which is why they must outlive the archive.
    zip_source_t* library_source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (library_source == nullptr) {
        std::string reason = zip_open_failure(&error);
        zip_error_fini(&error);
        return fail(std::move(reason));
    }
    zip_error_fini(&error);
    return open_zip_archive(MemorySource(bytes), library_source, max_entries);
}

Result<ZipArchive> open_zip_archive(int fd, std::uint64_t size, std::size_t max_entries) {
    // The library reads through a stream of its own, over a duplicate of the descriptor.
    files::UniqueFd library_fd(::dup(fd));
    if (!library_fd.valid()) return fail(files::os_failure("i/o error", errno));
    FILE* stream = ::fdopen(library_fd.get(), "rb");
    if (stream == nullptr) return fail(files::os_failure("i/o error", errno));
    (void)library_fd.release();  // the stream owns it from here
    zip_error_t error;
    zip_error_init(&error);
    // Start 0 and length `size` bound the library's reads to the same prefix that FileSource
    // bounds with its size.
    zip_source_t* library_source =
        zip_source_filep_create(stream, 0, static_cast<zip_int64_t>(size), &error);
    if (library_source == nullptr) {
        // Closing the stream also closes the duplicated descriptor it owns.
        std::fclose(stream);
        std::string reason = zip_open_failure(&error);
        zip_error_fini(&error);
        return fail(std::move(reason));
    }
    zip_error_fini(&error);
    // FileSource reads the caller's descriptor with pread, which does not share a file position
    // with the library's stream.
    return open_zip_archive(FileSource(fd, size), library_source, max_entries);
}

Result<ZipEntryStream> open_zip_entry(zip_t* archive, const CentralEntry& entry,
                                      std::size_t index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0) {
        return fail(zip_open_failure(zip_get_error(archive)));
    }
    // Encryption is refused if either reading reports it: our flag bit or the library's encryption
    // method.
    if ((entry.flags & kFlagEncrypted) != 0 ||
        ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE)) {
        return fail("unsupported Zip archive: Password required to decrypt file");
    }
    // When the library does not report a method, -1 fails the check below, so an unknown method is
    // never opened.
    const auto method = (stat.valid & ZIP_STAT_COMP_METHOD) != 0 ? stat.comp_method : -1;
    // Both readings must name stored or deflate; a disagreement between them fails too.
    if (entry.method != kMethodStored && entry.method != kMethodDeflate) {
        return fail("unsupported Zip archive: Compression method not supported");
    }
    if (method != ZIP_CM_STORE && method != ZIP_CM_DEFLATE) {
        return fail("unsupported Zip archive: Compression method not supported");
    }
    ZipEntryStream stream(zip_fopen_index(archive, index, 0));
    if (!stream) return fail(zip_open_failure(zip_get_error(archive)));
    return stream;
}

}  // namespace tavro::zip
