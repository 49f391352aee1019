// The parts of a response that depend only on the served bytes: the MIME-type guess and the content
// security policy of a bundle page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web_bundle/mime_type.h"
#include "web_bundle/script_policy.h"

namespace tavro::web_bundle {
namespace {

using namespace std::string_literals;

// The span borrows the string's storage without copying, so it is valid only while `text` lives;
// every call below passes a temporary that lasts until the end of the full expression holding
// `guess_mime_type`.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Every row has the same contents, which no signature matches, so the name alone decides: the rows
// show the extension match is case-sensitive, a path's folders with dots do not count, and any
// extension the table lacks, uppercase ones included, falls back to text/html.
TEST(MimeType, ExtensionTableWhenNothingIsSniffed) {
    const std::pair<const char*, const char*> cases[] = {
        {"app.js", "text/javascript"},
        {"mod.mjs", "text/javascript"},
        {"a.css", "text/css"},
        {"a.less", "text/css"},
        {"a.sass", "text/css"},
        {"a.styl", "text/css"},
        {"t.csv", "text/csv"},
        {"p.html", "text/html"},
        {"favicon.ico", "image/vnd.microsoft.icon"},
        {"m.json", "application/json"},
        {"m.jsonld", "application/ld+json"},
        {"v.mp4", "video/mp4"},
        {"w.bin", "application/octet-stream"},
        {"d.rtf", "application/rtf"},
        {"i.svg", "image/svg+xml"},
        {"r.txt", "text/plain"},
        {"P.HTML", "text/html"},  // HTML is not html: the last row
        {"APP.JS", "text/html"},
        {"page.htm", "text/html"},
        {"model.onnx", "text/html"},
        {"js", "text/javascript"},  // no dot: the whole name is the extension
        {"assets/x.min.js", "text/javascript"},
        {"docs.v2/readme", "text/html"},
        {"archive.tar.gz", "text/html"},
    };
    for (const auto& [name, type] : cases) {
        // The name is printed on failure so the failing row can be found among the two dozen.
        EXPECT_EQ(guess_mime_type(bytes_of("plain words\n"), name), type) << name;
    }
}

// Each row pairs contents that carry a known signature with a name whose extension points
// elsewhere (logo.js, font.css), and the sniffed type must win; white space before an HTML tag is
// skipped, as the index.txt row shows.
TEST(MimeType, SignatureBeforeExtension) {
    struct Case {
        std::string content;
        const char* name;
        const char* type;
    };
    // The `s` suffix makes each literal a std::string, so its embedded zero bytes stay in the
    // contents; built from a plain char pointer, the text would end at the first zero.
    const Case cases[] = {
        {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "logo.js", "image/png"},
        {"\xff\xd8\xff\xe0\0\x10JFIF"s, "photo.bin", "image/jpeg"},
        {"GIF89a....", "x.txt", "image/gif"},
        {"RIFF\x10\0\0\0WEBPVP8 "s, "img", "image/webp"},
        {"wOF2\0\1\0\0"s, "font.css", "font/woff2"},
        {"wOFF\0\1\0\0"s, "font", "font/woff"},
        {"\0asm\1\0\0\0"s, "module.wasm", "application/wasm"},
        {"\0asm\1\0\0\0"s, "module.json", "application/wasm"},
        {"\x7f"
         "ELF\2\1\1"s,
         "tool.txt", "application/x-executable"},
        {"PK\x03\x04\x14\0"s, "bundle.js", "application/zip"},
        {"\x1f\x8b\x08\0"s, "data.json", "application/gzip"},
        {"%PDF-1.7\n", "doc.html", "application/pdf"},
        {"OggS\0\2"s, "a.mp4", "audio/ogg"},
        {"\0\0\0\x18"
         "ftypmp42"s,
         "clip.bin", "video/mp4"},
        {"\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84webm"s, "v", "video/webm"},
        {"<!DOCTYPE html><html>", "page.HTML", "text/html"},
        {"  \n<html lang=en>", "index.txt", "text/html"},
        {"<script>x</script>", "snippet.js", "text/html"},
        {"<?xml version=\"1.0\"?><svg/>", "feed.json", "text/xml"},
        {"#!/bin/sh\necho", "run.js", "text/x-shellscript"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(guess_mime_type(bytes_of(c.content), c.name), c.type) << c.name;
    }
}

// For an .svg name the extension decides even when the contents would sniff as XML or HTML, unlike
// feed.json above, which gets text/xml.
TEST(MimeType, SvgNamesAreNeverSniffed) {
    EXPECT_EQ(guess_mime_type(bytes_of("<?xml version=\"1.0\"?><svg/>"), "icon.svg"),
              "image/svg+xml");
    EXPECT_EQ(guess_mime_type(bytes_of("<html>"), "icon.svg"), "image/svg+xml");
}

TEST(MimeType, LooksLikeButIsNotASignature) {
    // Short or partial signatures fall through to the extension.
    EXPECT_EQ(guess_mime_type(bytes_of("\x89PN"), "a.js"), "text/javascript");
    EXPECT_EQ(guess_mime_type(bytes_of("<htmlx>"), "a.css"), "text/css");
    EXPECT_EQ(guess_mime_type(bytes_of("<b"), "a.css"), "text/css");  // no terminating byte
    EXPECT_EQ(guess_mime_type(bytes_of(""), "a.json"), "application/json");
    // "RIFF" alone does not decide: the WEBP row sniffs only with its form type after the size,
    // and here the bytes after the size differ, so the extension decides.
    EXPECT_EQ(guess_mime_type(bytes_of("RIFF\0\0\0\0JUNK"s), "a.json"), "application/json");
}

// ---- policy --------------------------------------------------------------------------------

constexpr std::string_view kShippedStart =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'";

// Both hashes are appended, space-separated and in the given order, to each qualifying directive,
// while every other directive and every separator keeps its bytes.
TEST(ScriptPolicy, ExtendsEveryScriptSrcDirective) {
    const std::vector<std::string> two{"'sha256-A'", "'sha256-B'"};
    struct Case {
        std::string policy;
        std::string expected;
    };
    const Case cases[] = {
        {std::string(kShippedStart),
         "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-A' 'sha256-B'; "
         "style-src 'self' 'unsafe-inline'"},
        // Trailing spaces before ";" go; leading spaces stay.
        {"default-src 'self';   script-src 'self'   ; img-src *",
         "default-src 'self';   script-src 'self' 'sha256-A' 'sha256-B'; img-src *"},
        // Directives whose names begin with script-src qualify too; default-src never does.
        {"script-src-elem 'self';script-src-attr 'none'",
         "script-src-elem 'self' 'sha256-A' 'sha256-B';script-src-attr 'none' 'sha256-A' "
         "'sha256-B'"},
        // Case-sensitive.
        {"Script-Src 'self'", "Script-Src 'self'"},
        {"default-src 'self'; img-src *", "default-src 'self'; img-src *"},
        // Empty pieces are kept, also after a final ";".
        {"script-src 'self';;", "script-src 'self' 'sha256-A' 'sha256-B';;"},
        {"script-src", "script-src 'sha256-A' 'sha256-B'"},
        // Unicode white space around a directive counts as white space.
        {"\xc2\xa0script-src 'self'\xe3\x80\x80;x",
         "\xc2\xa0script-src 'self' 'sha256-A' 'sha256-B';x"},
    };
    // The policy is printed on failure, since several rows differ only in white space or
    // separators.
    for (const Case& c : cases) {
        EXPECT_EQ(extend_script_src(c.policy, two), c.expected) << c.policy;
    }
    // An empty hash list returns the policy byte for byte, with no space appended to script-src.
    EXPECT_EQ(extend_script_src(kShippedStart, {}), kShippedStart);
}

// Both steps take one directive with its leading space kept; `add_sources_to_directive` is given
// the directive's name, here `kStyleSrc`, so it can extend style-src, and it drops the trailing
// space before appending, while `add_script_hashes` returns a style-src directive untouched.
TEST(ScriptPolicy, DirectiveStep) {
    EXPECT_EQ(add_script_hashes(" script-src 'self' 'wasm-unsafe-eval'", "'sha256-A'"),
              " script-src 'self' 'wasm-unsafe-eval' 'sha256-A'");
    EXPECT_EQ(add_script_hashes(" style-src 'self'", "'sha256-A'"), " style-src 'self'");
    EXPECT_EQ(add_sources_to_directive(" style-src 'self' ", kStyleSrc, "'sha256-S'"),
              " style-src 'self' 'sha256-S'");
}

}  // namespace
}  // namespace tavro::web_bundle
