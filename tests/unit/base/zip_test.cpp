#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/zip_archive.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace tavro::zip {
namespace {

namespace fs = std::filesystem;
using testing::build_zip;
using testing::stored;
using testing::write_file;

// What follows the bytes that were hashed is never read: the file is opened by the size taken
// when it was hashed, so bytes appended later cannot stand in for the verified archive.
TEST(ZipArchiveOverAFile, ReadsOnlyTheBytesItIsGiven) {
    testing::TempDir dir;
    const std::string verified = build_zip({stored("index.html", "verified")});
    // Appended as an archive tool appends an entry: a new local entry, then a whole new central
    // directory and end record whose offsets count from the start of the file, so that a reader
    // of the whole file finds a consistent archive whose "index.html" is another file.
    std::string appended = build_zip({stored("index.html", "appended after the hash")});
    const auto add_offset = [&](std::size_t at) {
        std::uint32_t value = 0;
        std::memcpy(&value, appended.data() + at, 4);
        value += static_cast<std::uint32_t>(verified.size());
        std::memcpy(appended.data() + at, &value, 4);
    };
    const std::size_t end_record = appended.size() - 22;
    std::uint32_t directory = 0;
    std::memcpy(&directory, appended.data() + end_record + 16, 4);
    add_offset(directory + 42);   // the entry's local header
    add_offset(end_record + 16);  // the central directory
    const fs::path file = dir.path() / "bundle.zip";
    write_file(file, verified + appended);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto opened = open_zip_archive(fd, verified.size(), kMaxZipEntries);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(opened->entries.size(), 1u);
    auto stream = open_zip_entry(opened->archive.get(), opened->entries[0], 0);
    ASSERT_TRUE(stream) << stream.error();
    std::string content(64, '\0');
    const zip_int64_t n = zip_fread(stream->get(), content.data(), content.size());
    ASSERT_GE(n, 0);
    content.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(content, "verified");
    stream->reset();
    opened->archive.reset();
    ::close(fd);
}

}  // namespace
}  // namespace tavro::zip
