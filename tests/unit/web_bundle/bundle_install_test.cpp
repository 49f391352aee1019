/*
 * Exercises install_bundle against zips built in memory, checking what it writes under the
 * web-bundles root and the messages it returns when it refuses. The fixture writes each zip to
 * incoming.zip beside the root, installs it with a manifest carrying the version and a digest, and
 * reduces the outcome to "ok" or the error message. A success leaves the unpacked version folder,
 * the Pending marker naming it and an empty staging folder; a refused archive must leave only its
 * copy in staging and a store that still installs. Other cases pin path normalisation, fixed file
 * modes, digest checking, entry and byte limits and marker isolation.
 */
#include "web_bundle/bundle_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"
#include "web_bundle/bundle_store.h"
#include "web_bundle/probation.h"

namespace tavro::web_bundle {
namespace {

namespace fs = std::filesystem;
using testing::build_zip;
using testing::deflated;
using testing::read_file;
using testing::stored;
using testing::write_file;
using testing::ZipEntry;

// Names the version folder, the staging copy "<version>.zip" and the Pending marker value
// throughout.
constexpr std::string_view kVersion = "2026.11.18-1";

// Lowercase hex of the SHA-256: each byte gives two digits, high nibble first, so 0xa7 yields "a"
// from 0xa7 >> 4 = 10 and "7" from 0xa7 & 15.
std::string hex_sha256(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    const auto digest = crypto::sha256(bytes);
    for (const std::uint8_t b : *digest) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

// Every path under `root`, relative to it, folders included.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        out.insert(fs::relative(entry.path(), root).string());
    }
    return out;
}

class InstallBundle : public ::testing::Test {
protected:
    // The root sits one level below the temp folder, so tree(dir_.path()) also shows whether
    // incoming.zip survived.
    InstallBundle() { paths_.root = dir_.path() / "web-bundles"; }

    // Installs `zip` as `version`, with the zip's own digest unless `digest` is given.
    std::string install(const std::string& zip, std::string_view version = kVersion,
                        std::optional<std::string> digest = std::nullopt) {
        const fs::path incoming = dir_.path() / "incoming.zip";
        write_file(incoming, zip);
        Manifest manifest;
        manifest.version = std::string(version);
        // The default digest matches the zip, so only a test that passes its own digest can cause
        // a mismatch.
        manifest.sha256 = digest.value_or(hex_sha256(zip));
        const auto outcome = install_bundle(paths_, manifest, incoming);
        return outcome ? "ok" : outcome.error().message;
    }

    fs::path version_folder(std::string_view version = kVersion) const {
        return paths_.root / version;
    }

    // After a refused zip: only the zip copy in "staging" is left, and the store still installs.
    void expect_refused_cleanly(std::string_view what) {
        // incoming.zip is absent here because, once the digest matches, the zip is expected to
        // have moved into staging; no version folder or partial folder may remain.
        EXPECT_EQ(tree(dir_.path()),
                  (std::set<std::string>{"web-bundles", "web-bundles/staging",
                                         "web-bundles/staging/" + std::string(kVersion) + ".zip"}))
            << what;
        EXPECT_EQ(install(build_zip({deflated("index.html", "<p>ok</p>")})), "ok") << what;
        EXPECT_EQ(read_marker(paths_.root, Marker::Pending), std::string(kVersion)) << what;
        EXPECT_EQ(read_file(version_folder() / "index.html"), "<p>ok</p>") << what;
        // Prunes, clears the Pending marker and prunes again, then deletes the root so the next
        // case in a loop starts from nothing; the results are not checked.
        prune_bundles(paths_);
        (void)set_marker(paths_.root, Marker::Pending, std::nullopt);
        prune_bundles(paths_);
        fs::remove_all(paths_.root);
    }

    testing::TempDir dir_;
    WebBundlePaths paths_;
};

TEST_F(InstallBundle, UnpacksAndMarksPending) {
    // Names are normalised inside the version folder: "./" is dropped, "x/.." resolves back to the
    // top, a backslash separates folders, and of two entries with the same name the later one
    // wins.
    const std::string zip = build_zip({
        deflated("index.html", "<!doctype html>"),
        stored("assets/"),
        deflated("assets/app.js", std::string(100'000, 'x')),
        stored("a/b/c.txt", "deep"),
        stored("./dot.txt", "dot"),
        stored("x/../climbed.txt", "back"),
        stored("w\\b.txt", "backslash"),
        deflated("twice.txt", "first"),
        stored("twice.txt", "second"),
    });
    ASSERT_EQ(install(zip), "ok");
    EXPECT_EQ(read_marker(paths_.root, Marker::Pending), std::string(kVersion));
    const fs::path folder = version_folder();
    EXPECT_EQ(read_file(folder / "index.html"), "<!doctype html>");
    EXPECT_EQ(read_file(folder / "assets" / "app.js"), std::string(100'000, 'x'));
    EXPECT_EQ(read_file(folder / "a" / "b" / "c.txt"), "deep");
    EXPECT_EQ(read_file(folder / "dot.txt"), "dot");
    EXPECT_EQ(read_file(folder / "climbed.txt"), "back");
    EXPECT_EQ(read_file(folder / "w" / "b.txt"), "backslash");
    EXPECT_EQ(read_file(folder / "twice.txt"), "second");
    // The zip copy and the unpack folder are gone; the empty staging folder stays.
    EXPECT_TRUE(fs::is_empty(paths_.root / "staging"));
    // Installing consumes the incoming zip.
    EXPECT_FALSE(fs::exists(dir_.path() / "incoming.zip"));
}

TEST_F(InstallBundle, WritesPlainFilesAndFoldersWithFixedModes) {
    // The upper 16 bits of the external attributes carry a Unix mode; 0120777 marks a link and
    // 0104777 a setuid file, and both must come out as plain files.
    ZipEntry link = stored("link", "/etc/passwd");
    link.external_attributes = 0120777U << 16;  // a symbolic link, as the archive tells it
    ZipEntry setuid = stored("tool", "#!/bin/sh");
    setuid.external_attributes = 0104777U << 16;
    // Under a umask of 077 a file created honouring it would get at most 0600, so seeing 0644 and
    // 0755 shows the modes are fixed rather than taken from the process or the archive.
    const mode_t old_mask = ::umask(077);
    const std::string outcome =
        install(build_zip({stored("index.html", "x"), stored("d/"), link, setuid}));
    ::umask(old_mask);
    ASSERT_EQ(outcome, "ok");
    const auto mode = [&](const char* name) {
        struct stat st {};
        // lstat, so a link on disk would be reported as a link rather than followed.
        EXPECT_EQ(::lstat((version_folder() / name).c_str(), &st), 0) << name;
        return st.st_mode;
    };
    EXPECT_EQ(mode("index.html"), S_IFREG | 0644);
    EXPECT_EQ(mode("link"), S_IFREG | 0644);
    EXPECT_EQ(read_file(version_folder() / "link"), "/etc/passwd");
    EXPECT_EQ(mode("tool"), S_IFREG | 0644);
    EXPECT_EQ(mode("d"), S_IFDIR | 0755);
}

TEST_F(InstallBundle, ADigestThatDiffersWritesNothing) {
    const std::string zip = build_zip({stored("index.html", "x")});
    std::string upper = hex_sha256(zip);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // An uppercase hex digest is still accepted, so the comparison ignores case.
    EXPECT_EQ(install(zip, kVersion, upper), "ok");
    fs::remove_all(paths_.root);

    std::string changed = zip;
    // Flipping one bit changes the digest; the refusal comes before anything is written, so the
    // root is never created and incoming.zip stays.
    changed[40] ^= 1;
    EXPECT_EQ(install(changed, kVersion, hex_sha256(zip)),
              "bundle zip does not match the signed sha256");
    EXPECT_FALSE(fs::exists(paths_.root));
    EXPECT_TRUE(fs::exists(dir_.path() / "incoming.zip"));
}

TEST_F(InstallBundle, RefusesEveryUnsafeName) {
    // Each name would land outside the version folder or carries a root, drive, share or NUL;
    // "a/./../.." climbs one level above the top. A valid index.html sits beside it so only the
    // name causes the refusal.
    const std::string names[] = {
        "../x",         "a/../../x",
        "/x",           "\\x",
        "C:x",          "c:/x",
        "..\\x",        "a\\..\\..\\x",
        "./../x",       "//server/share/x",
        "\\\\?\\C:\\x", std::string("a\0b", 3),
        "../d/",        "..",
        "a/./../..",
    };
    for (const std::string& name : names) {
        const std::string zip = build_zip({stored("index.html", "x"), stored(name, "evil")});
        std::string shown = name;
        // The NUL is shown as \0 in the expected message and the failure label.
        if (const auto nul = shown.find('\0'); nul != std::string::npos)
            shown.replace(nul, 1, "\\0");
        EXPECT_EQ(install(zip), "bad bundle zip: unsafe path `" + shown + "`") << shown;
        expect_refused_cleanly(shown);
    }
}

TEST_F(InstallBundle, RefusesWhatItDoesNotUnpack) {
    // Bzip2 compression and flag bit 0 (encryption) are unsupported, a wrong CRC fails while
    // reading, and flag bit 11 declares UTF-8 names that the lone byte 0xE9 breaks.
    ZipEntry bzip2 = stored("index.html", "x");
    bzip2.method = ZipEntry::Method::Bzip2;
    ZipEntry encrypted = stored("index.html", "x");
    encrypted.flags = 1;
    ZipEntry bad_crc = deflated("index.html", "hello");
    bad_crc.crc = 12345;
    ZipEntry bad_utf8 = stored("caf\xE9.html", "x");
    bad_utf8.flags = 1U << 11;
    struct Case {
        std::string what;
        std::string zip;
        std::string expected;
    };
    const Case cases[] = {
        {"bzip2", build_zip({bzip2}),
         "bad bundle zip: unsupported Zip archive: Compression method not supported"},
        {"encrypted", build_zip({encrypted}),
         "bad bundle zip: unsupported Zip archive: Password required to decrypt file"},
        {"bad CRC", build_zip({bad_crc}), "io: Invalid checksum"},
        {"no index.html", build_zip({stored("main.html", "x")}),
         "bad bundle zip: no index.html at the top level"},
        {"index.html below the top", build_zip({stored("sub/index.html", "x")}),
         "bad bundle zip: no index.html at the top level"},
        {"index.html a folder", build_zip({stored("index.html/")}),
         "bad bundle zip: no index.html at the top level"},
        {"not a zip", std::string(5000, 'z'),
         "bad bundle zip: invalid Zip archive: no end of central directory"},
        {"flagged UTF-8 that is not", build_zip({stored("index.html", "x"), bad_utf8}),
         "bad bundle zip: invalid Zip archive: Zip archive inconsistent"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(install(c.zip), c.expected) << c.what;
        expect_refused_cleanly(c.what);
    }
}

TEST_F(InstallBundle, ReadsNamesOfOtherArchivesAsCodePage437) {
    // Without flag bit 11 the name is read as code page 437 and written to disk in UTF-8.
    ASSERT_EQ(install(build_zip({stored("index.html", "x"), stored("caf\x82.txt", "y")})), "ok");
    EXPECT_EQ(read_file(version_folder() / "caf\xC3\xA9.txt"), "y");
}

TEST_F(InstallBundle, CountsEntriesBeforeReadingThem) {
    // 19,999 duplicates plus index.html make 20,000 entries, which passes; one more index.html
    // makes 20,001, refused by count alone with duplicates included.
    std::vector<ZipEntry> entries(19'999, stored("same.txt"));
    entries.push_back(stored("index.html", "x"));
    EXPECT_EQ(install(build_zip(entries)), "ok");
    fs::remove_all(paths_.root);
    entries.push_back(stored("index.html", "x"));
    EXPECT_EQ(install(build_zip(entries)), "bad bundle zip: too many entries");
    expect_refused_cleanly("20,001 entries");
}

TEST_F(InstallBundle, LimitsTheBytesActuallyWritten) {
    // Entry limit 1000 bytes and total 6000: six 1000-byte files plus an empty index.html reach
    // exactly 6000, so one more byte anywhere, including a rewrite of f0, makes 6001.
    paths_.max_unpacked_entry = 1000;
    paths_.max_unpacked_total = 6000;
    const std::string full(1000, 'f');
    std::vector<ZipEntry> six;
    for (int i = 0; i < 6; ++i) six.push_back(deflated("f" + std::to_string(i), full));
    six.push_back(stored("index.html"));

    struct Case {
        std::string what;
        std::vector<ZipEntry> entries;
        std::string expected;
    };
    std::vector<Case> cases{
        {"one entry at the limit", {stored("index.html", full)}, "ok"},
        {"one entry over it",
         {stored("index.html", full + "!")},
         "bad bundle zip: unpacked size too large"},
        {"six entries at the total", six, "ok"},
    };
    auto seventh = six;
    seventh.push_back(stored("g", "1"));
    cases.push_back({"a seventh byte", seventh, "bad bundle zip: unpacked size too large"});
    auto seventh_empty = six;
    seventh_empty.push_back(stored("g"));
    seventh_empty.push_back(stored("dir/"));
    // Empty files and folders add nothing to the total.
    cases.push_back({"a seventh empty file and a folder", seventh_empty, "ok"});
    auto duplicate = six;
    duplicate.push_back(stored("f0", "1"));
    cases.push_back({"a name written twice counts twice", duplicate,
                     "bad bundle zip: unpacked size too large"});

    // Declared sizes that lie: the bytes the stream yields count, not what the headers say.
    ZipEntry bomb = deflated("index.html", std::string(5000, '\0'));
    // The 5000 unpacked bytes exceed the 1000-byte entry limit even though the header claims 10.
    bomb.declared_size = 10;
    cases.push_back(
        {"a bomb that declares 10 bytes", {bomb}, "bad bundle zip: unpacked size too large"});
    ZipEntry stored_lie = stored("index.html", std::string(1500, 's'));
    // The 1500 stored bytes are counted against the 1000-byte limit, not the declared 1.
    stored_lie.declared_size = 1;
    cases.push_back({"a stored entry that declares 1 byte",
                     {stored_lie},
                     "bad bundle zip: unpacked size too large"});

    for (const Case& c : cases) {
        EXPECT_EQ(install(build_zip(c.entries)), c.expected) << c.what;
        // Successful cases only need the root removed; refusals also check the cleanup and that
        // the store still installs.
        if (c.expected == "ok") {
            fs::remove_all(paths_.root);
        } else {
            expect_refused_cleanly(c.what);
        }
    }
}

TEST_F(InstallBundle, UnpacksAZip64Bundle) {
    // The same kind of tree packed in Zip64 format must unpack identically.
    const std::string zip = testing::build_zip64({
        deflated("index.html", "<!doctype html>"),
        stored("assets/"),
        deflated("assets/app.js", std::string(70'000, 'x')),
        stored("a/b.txt", "b"),
    });
    EXPECT_EQ(install(zip), "ok");
    EXPECT_EQ(read_file(version_folder() / "index.html"), "<!doctype html>");
    EXPECT_EQ(read_file(version_folder() / "assets" / "app.js"), std::string(70'000, 'x'));
    EXPECT_EQ(read_file(version_folder() / "a" / "b.txt"), "b");
    EXPECT_EQ(read_marker(paths_.root, Marker::Pending), std::string(kVersion));
}

TEST_F(InstallBundle, ReplacesLeftoversOfAnEarlierAttempt) {
    // A leftover partial unpack folder and an existing version folder are replaced whole: only
    // index.html remains and staging ends empty.
    write_file(paths_.root / "staging" / (std::string(kVersion) + ".partial") / "stale.txt", "old");
    write_file(version_folder() / "stale.txt", "old");
    ASSERT_EQ(install(build_zip({stored("index.html", "new")})), "ok");
    EXPECT_EQ(tree(version_folder()), (std::set<std::string>{"index.html"}));
    EXPECT_EQ(tree(paths_.root / "staging"), std::set<std::string>{});
}

TEST_F(InstallBundle, NeverTouchesTheOtherMarkers) {
    // Installing writes only the Pending marker; Current, Previous and Probation keep their
    // values.
    ASSERT_TRUE(set_marker(paths_.root, Marker::Current, "2026.11.17-9"));
    ASSERT_TRUE(set_marker(paths_.root, Marker::Previous, "2026.11.17-8"));
    ASSERT_TRUE(set_marker(paths_.root, Marker::Probation, "2026.11.17-9"));
    ASSERT_EQ(install(build_zip({stored("index.html", "x")})), "ok");
    EXPECT_EQ(read_marker(paths_.root, Marker::Current), "2026.11.17-9");
    EXPECT_EQ(read_marker(paths_.root, Marker::Previous), "2026.11.17-8");
    EXPECT_EQ(read_marker(paths_.root, Marker::Probation), "2026.11.17-9");
}

}  // namespace
}  // namespace tavro::web_bundle
