/*
 * Tests the table of front-end files that the program serves: exact lookup, Brotli decompression
 * of stored values, the order in which request paths are resolved, and the script hash lists used
 * in the content security policy. The compiled-in table from AssetTable::embedded is compared file
 * by file with the folder at TAVRO_WEB_DIR, and small tables built with tools::PackedAssets reach
 * the edge cases. Hashes and inline scripts are computed here with OpenSSL and a plain lowercase
 * scan, so the expectations do not come from the code being tested. hashes() gives the global list
 * of script-file hashes followed by the page's own inline-script hashes.
 */
#include "config/assets/asset_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "asset_pack.h"

namespace tavro::config {
namespace {

using ::testing::ElementsAreArray;
using tools::PackedAssets;
using tools::SourceFile;
using tools::StoreAs;
using Bytes = std::vector<std::uint8_t>;

// Byte copies in both directions, with no change of encoding.
Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

std::string text_of(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The front-end folder as files on disk, keyed as the table keys them.
std::map<std::string, Bytes> read_web_dir() {
    // Keys are "/" plus the path relative to the root with forward slashes, so assets/tavro.css
    // under the root becomes "/assets/tavro.css". std::map keeps them in byte order, which the
    // hash tests rely on as key order.
    std::map<std::string, Bytes> files;
    const std::filesystem::path root(TAVRO_WEB_DIR);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // Folders and other entries that are not regular files are skipped.
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files["/" + entry.path().lexically_relative(root).generic_string()] =
            Bytes{std::istreambuf_iterator<char>(in), {}};
    }
    return files;
}

// The hash source, straight from OpenSSL, without the module's own helpers.
std::string independent_hash_source(std::string_view script) {
    // SHA-256 gives 32 bytes. EVP_EncodeBlock writes them as 44 base64 characters plus a NUL,
    // hence the 45-byte buffer and the 44-character copy. With "'sha256-" and the closing quote,
    // the result is 53 characters, which the page test checks against kHashSourceLength.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
    unsigned char base64[45];
    EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(base64), 44) + "'";
}

// The inline scripts of a page, found without the module's scanner: every script element whose
// opening tag has no src attribute and whose body is not empty.
std::vector<std::string> independent_inline_scripts(const std::string& page) {
    // Tags are searched in a lowercase copy so matching ignores case. Bodies are cut from the
    // original page at the same offsets, since lowercasing keeps the length.
    std::string lower = page;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> scripts;
    // After each script the scan resumes at its closing tag, so "<script" text inside a script
    // body is never taken as a new tag.
    for (std::size_t at = lower.find("<script"); at != std::string::npos;
         at = lower.find("<script", at + 1)) {
        const std::size_t open_end = lower.find('>', at);
        const std::size_t close = lower.find("</script", open_end);
        // An opening tag without ">" or a script without a closing tag ends the scan.
        if (open_end == std::string::npos || close == std::string::npos) break;
        const std::string tag = lower.substr(at, open_end - at);
        const std::string body = page.substr(open_end + 1, close - open_end - 1);
        // "src=" anywhere in the lowercased opening tag marks an external script, and an empty
        // body adds nothing. "<script>abc</script>" adds "abc".
        if (tag.find("src=") == std::string::npos && !body.empty()) scripts.push_back(body);
        at = close;
    }
    return scripts;
}

std::vector<std::string> texts(const PageHashes& hashes) {
    std::vector<std::string> out;
    for (const HashEntry& hash : hashes) out.emplace_back(hash.text);
    return out;
}

// On failure, records the packer's error and returns null.
std::unique_ptr<PackedAssets> pack(std::vector<SourceFile> files) {
    auto packed = PackedAssets::create(std::move(files));
    EXPECT_TRUE(packed.has_value()) << packed.error();
    return packed ? std::move(*packed) : nullptr;
}

// ---- The compiled-in front end ------------------------------------------------------------

class EmbeddedFrontEnd : public ::testing::Test {
protected:
    const AssetTable table_ = AssetTable::embedded();
    const std::map<std::string, Bytes> files_ = read_web_dir();
};

TEST_F(EmbeddedFrontEnd, HoldsEveryFileOfTheFolderWithItsBytes) {
    ASSERT_FALSE(files_.empty());
    // Every file on disk must be in the table, with decompressed bytes equal to the file's bytes.
    for (const auto& [key, bytes] : files_) {
        const auto stored = table_.get(key);
        ASSERT_TRUE(stored.has_value()) << key;
        EXPECT_EQ(*stored, bytes) << key;
    }
    std::set<std::string> keys;
    for (const PathEntry& entry : table_.entries()) keys.emplace(entry.key);
    // A set of the same size as the entry list shows no key repeats; the set equality below shows
    // the table holds nothing beyond the folder.
    EXPECT_EQ(keys.size(), table_.entries().size()) << "keys are distinct";
    std::set<std::string> on_disk;
    for (const auto& [key, bytes] : files_) on_disk.insert(key);
    EXPECT_EQ(keys, on_disk);
}

TEST_F(EmbeddedFrontEnd, HasTheStartPageAndTheDocumentPages) {
    for (const char* key : {"/index.html", "/404.html", "/channel/index.html", "/w/docs/index.html",
                            "/w/sheets/index.html", "/w/books/index.html"}) {
        EXPECT_NE(table_.find(key), nullptr) << key;
    }
}

// get and find compare keys exactly: no trailing-slash tolerance, no case folding, no relative
// keys and no doubled slashes. Turning such paths into keys is left to resolve.
TEST_F(EmbeddedFrontEnd, LooksKeysUpExactly) {
    EXPECT_TRUE(table_.get("/channel/index.html").has_value());
    for (const char* near_miss :
         {"/channel/", "/channel", "channel/index.html", "/Channel/index.html",
          "/channel/index.html/", "//channel/index.html", "", "/"}) {
        EXPECT_FALSE(table_.get(near_miss).has_value()) << near_miss;
        EXPECT_EQ(table_.find(near_miss), nullptr) << near_miss;
    }
}

// files_ iterates in key order, so the expected list follows the keys' byte order. A key that is
// not a page, or no key at all, gets only this global list.
TEST_F(EmbeddedFrontEnd, GlobalHashesCoverEveryScriptFileInKeyOrder) {
    std::vector<std::string> expected;
    for (const auto& [key, bytes] : files_) {
        if (key.ends_with(".js") || key.ends_with(".mjs")) {
            expected.push_back(independent_hash_source(text_of(bytes)));
        }
    }
    ASSERT_FALSE(expected.empty());
    // A key that is not a page gets the global list alone.
    EXPECT_THAT(texts(table_.hashes("/assets/tavro.css")), ElementsAreArray(expected));
    EXPECT_THAT(texts(table_.hashes("/no/such/page.html")), ElementsAreArray(expected));
}

// For each page the expected list is the global list, then the page's inline scripts in document
// order.
TEST_F(EmbeddedFrontEnd, EveryPageAddsTheHashesOfItsInlineScripts) {
    const PageHashes none = table_.hashes("/assets/tavro.css");
    const std::vector<std::string> global = texts(none);
    std::size_t pages = 0;
    for (const auto& [key, bytes] : files_) {
        if (!key.ends_with(".html")) continue;
        ++pages;
        std::vector<std::string> expected = global;
        for (const std::string& script : independent_inline_scripts(text_of(bytes))) {
            expected.push_back(independent_hash_source(script));
        }
        const PageHashes hashes = table_.hashes(key);
        EXPECT_THAT(texts(hashes), ElementsAreArray(expected)) << key;
        EXPECT_EQ(hashes.size(), expected.size()) << key;
        // Every entry is a script hash of fixed length in the "'sha256-" form.
        for (const HashEntry& hash : hashes) {
            EXPECT_EQ(hash.kind, HashKind::Script);
            EXPECT_EQ(hash.text.size(), kHashSourceLength);
            EXPECT_TRUE(hash.text.starts_with("'sha256-")) << hash.text;
        }
    }
    EXPECT_GT(pages, 0u);
    // Our pages each carry an inline script, so the page part is really exercised.
    EXPECT_FALSE(table_.hashes("/channel/index.html").page().empty());
}

// ---- The resolver -------------------------------------------------------------------------

struct ResolverCase {
    const char* name;
    std::string request_path;
    std::array<std::string, 4> keys;
};

class ResolverKeys : public ::testing::TestWithParam<ResolverCase> {};

TEST_P(ResolverKeys, AreAskedInOrder) {
    // The candidates are the normalized path, the path with ".html" appended, the path with
    // "/index.html" appended, and "/index.html" as the fallback. Normalization drops empty
    // components, percent-decodes, replaces ill-formed UTF-8 with U+FFFD and keeps case. A path
    // that normalizes to nothing becomes "/index.html", which gives "/index.html.html" and
    // "/index.html/index.html" as the middle candidates. Likewise, "/a//b///c" becomes "/a/b/c".
    EXPECT_EQ(AssetTable::candidate_keys(GetParam().request_path), GetParam().keys);
}

// The last argument names each instance after its case, so a failure reads as
// Paths/ResolverKeys.AreAskedInOrder/root.
INSTANTIATE_TEST_SUITE_P(
    Paths, ResolverKeys,
    ::testing::Values(
        ResolverCase{"start_path",
                     "channel/",
                     {"/channel", "/channel.html", "/channel/index.html", "/index.html"}},
        ResolverCase{"absolute_start_path",
                     "/channel/",
                     {"/channel", "/channel.html", "/channel/index.html", "/index.html"}},
        ResolverCase{"root",
                     "/",
                     {"/index.html", "/index.html.html", "/index.html/index.html", "/index.html"}},
        ResolverCase{"empty",
                     "",
                     {"/index.html", "/index.html.html", "/index.html/index.html", "/index.html"}},
        ResolverCase{"only_one_slash_dropped_each_end",
                     "//",
                     {"/index.html", "/index.html.html", "/index.html/index.html", "/index.html"}},
        ResolverCase{"file",
                     "/assets/tavro.css",
                     {"/assets/tavro.css", "/assets/tavro.css.html", "/assets/tavro.css/index.html",
                      "/index.html"}},
        ResolverCase{"document_page",
                     "/w/docs/",
                     {"/w/docs", "/w/docs.html", "/w/docs/index.html", "/index.html"}},
        ResolverCase{"empty_components_drop_out",
                     "/a//b///c",
                     {"/a/b/c", "/a/b/c.html", "/a/b/c/index.html", "/index.html"}},
        ResolverCase{"percent_decoded",
                     "/a%20b.css",
                     {"/a b.css", "/a b.css.html", "/a b.css/index.html", "/index.html"}},
        ResolverCase{"bad_escape_kept",
                     "/100%zz",
                     {"/100%zz", "/100%zz.html", "/100%zz/index.html", "/index.html"}},
        ResolverCase{
            "ill_formed_utf8_replaced",
            "/%FF",
            {"/\xef\xbf\xbd", "/\xef\xbf\xbd.html", "/\xef\xbf\xbd/index.html", "/index.html"}},
        ResolverCase{"case_kept",
                     "/Settings",
                     {"/Settings", "/Settings.html", "/Settings/index.html", "/index.html"}}),
    [](const auto& info) { return std::string(info.param.name); });

// resolve returns the first candidate that is present and decodes, along with its bytes. "/join"
// matches no page and falls back to "/index.html", and "/404" finds "/404.html" through the
// ".html" candidate.
TEST_F(EmbeddedFrontEnd, ResolvesRequestsToTheFirstKeyThatHits) {
    struct Case {
        const char* path;
        const char* key;
    };
    for (const Case& c : {Case{"channel/", "/channel/index.html"},
                          Case{"/w/books/", "/w/books/index.html"}, Case{"/404", "/404.html"},
                          Case{"/assets/bridge.js", "/assets/bridge.js"}, Case{"/", "/index.html"},
                          Case{"/join", "/index.html"}, Case{"/no/such/file.js", "/index.html"}}) {
        if (!files_.contains(c.key)) continue;  // another front end was packed
        const auto resolved = table_.resolve(c.path);
        ASSERT_TRUE(resolved.has_value()) << c.path;
        EXPECT_EQ(resolved->key, c.key) << c.path;
        EXPECT_EQ(resolved->bytes, files_.at(c.key)) << c.path;
    }
}

// ---- Tables built here --------------------------------------------------------------------

class BuiltTable : public ::testing::Test {
protected:
    // A valid Brotli stream of `text`, as the packer stores it.
    static Bytes brotli_of(std::string_view text) {
        // Packing with StoreAs::Brotli and copying the stored bytes gives a valid compressed
        // stream, which the tests below alter and store AsIs so the table holds exactly those
        // bytes.
        const auto packed = pack({SourceFile{"/x", bytes_of(text), StoreAs::Brotli}});
        const PathEntry* entry = packed->table().find("/x");
        return Bytes(entry->stored.begin(), entry->stored.end());
    }
};

// AsIs stores bytes unchanged, yet get() still decodes them as Brotli, so a stored value must be a
// whole stream to give any bytes.
TEST_F(BuiltTable, AStoredValueThatDoesNotDecompressGivesNothing) {
    const Bytes good = brotli_of("hello, world");
    // Dropping the last byte leaves an incomplete stream.
    Bytes truncated(good.begin(), good.end() - 1);
    Bytes trailing = good;
    trailing.push_back(0xff);
    const auto packed = pack({
        SourceFile{"/good", good, StoreAs::AsIs},
        SourceFile{"/garbage", bytes_of("this is not brotli at all"), StoreAs::AsIs},
        SourceFile{"/truncated", truncated, StoreAs::AsIs},
        SourceFile{"/empty", {}, StoreAs::AsIs},
        SourceFile{"/trailing", trailing, StoreAs::AsIs},
    });
    const AssetTable table = packed->table();
    EXPECT_EQ(table.get("/good"), bytes_of("hello, world"));
    EXPECT_EQ(table.get("/garbage"), std::nullopt);
    EXPECT_EQ(table.get("/truncated"), std::nullopt);
    // An empty stored value is no stream at all. A file stored empty under the default storage,
    // like "/zero" below, instead comes back as empty bytes.
    EXPECT_EQ(table.get("/empty"), std::nullopt);
    // The stream ends before the extra byte, which is never read.
    EXPECT_EQ(table.get("/trailing"), bytes_of("hello, world"));
    // A key that is present but undecodable is found, and stays where it is.
    EXPECT_NE(table.find("/garbage"), nullptr);
}

TEST_F(BuiltTable, TheResolverPassesOverAnUndecodableCandidate) {
    // "/page" exists but does not decode, so resolve moves on to "/page.html". The entries without
    // a StoreAs use the default storage, which get() decodes.
    const auto packed = pack({
        SourceFile{"/page", bytes_of("not brotli"), StoreAs::AsIs},
        SourceFile{"/page.html", bytes_of("<p>page</p>")},
        SourceFile{"/index.html", bytes_of("<p>index</p>")},
    });
    const auto resolved = packed->table().resolve("/page");
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->key, "/page.html");
}

// With no "/index.html" there is no fallback, so a miss gives nothing. An empty table has no
// entries, no bytes and no hashes.
TEST_F(BuiltTable, WithoutAnIndexPageAMissResolvesToNothing) {
    const auto packed = pack({SourceFile{"/a.css", bytes_of("a{}")}});
    EXPECT_EQ(packed->table().resolve("/b"), std::nullopt);
    const auto empty = pack({});
    EXPECT_EQ(empty->table().resolve("/"), std::nullopt);
    EXPECT_EQ(empty->table().get("/index.html"), std::nullopt);
    EXPECT_EQ(empty->table().hashes("/index.html").size(), 0u);
    EXPECT_TRUE(empty->table().entries().empty());
}

TEST_F(BuiltTable, DecompressesFilesLargerThanTheStreamWindows) {
    // Text with some noise compresses well but not to nothing: several input and many output
    // windows of the decoder.
    std::mt19937 noise(7);
    std::string big;
    while (big.size() < (3u << 20)) {
        big += "line " + std::to_string(big.size()) + " " + std::to_string(noise()) + "\n";
    }
    const auto packed = pack({SourceFile{"/big.txt", bytes_of(big)}, SourceFile{"/zero", {}}});
    const AssetTable table = packed->table();
    EXPECT_GT(table.find("/big.txt")->stored.size(), 4096u);
    const auto bytes = table.get("/big.txt");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(*bytes == bytes_of(big));
    // An empty source file comes back as an empty byte vector, not as nothing.
    EXPECT_EQ(table.get("/zero"), Bytes{});
}

TEST_F(BuiltTable, HashesChainTheGlobalListBeforeThePageList) {
    // No script files: the page's own list alone.
    auto packed =
        pack({SourceFile{"/p.html", bytes_of("<script>abc</script><script>abc</script>")}});
    EXPECT_THAT(texts(packed->table().hashes("/p.html")),
                ElementsAreArray({independent_hash_source("abc"), independent_hash_source("abc")}));

    // ".js" and ".mjs" count; ".cjs" does not; the list follows the keys' order.
    packed = pack({SourceFile{"/b.mjs", bytes_of("b")}, SourceFile{"/a.js", bytes_of("a")},
                   SourceFile{"/c.cjs", bytes_of("c")},
                   SourceFile{"/p.html", bytes_of("<script>p</script>")}});
    const PageHashes hashes = packed->table().hashes("/p.html");
    EXPECT_THAT(texts(hashes),
                ElementsAreArray({independent_hash_source("a"), independent_hash_source("b"),
                                  independent_hash_source("p")}));
    // global() and page() split the same combined list: two hashes from the script files, then one
    // from the page.
    EXPECT_EQ(hashes.global().size(), 2u);
    EXPECT_EQ(hashes.page().size(), 1u);
}

// create refuses a key without a leading "/" and a key given twice.
TEST(PackedAssets, RefusesKeysWithoutTheLeadingSlashAndRepeatedKeys) {
    EXPECT_FALSE(PackedAssets::create({SourceFile{"index.html", {}}}).has_value());
    EXPECT_FALSE(PackedAssets::create({SourceFile{"/a", {}}, SourceFile{"/a", {}}}).has_value());
}

}  // namespace
}  // namespace tavro::config
