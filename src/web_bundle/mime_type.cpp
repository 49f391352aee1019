#include "web_bundle/mime_type.h"

#include <array>

#include "base/text.h"

namespace tavro::web_bundle {

namespace {

using Bytes = std::span<const std::uint8_t>;

// A fixed run of bytes at a fixed offset.
struct Signature {
    std::size_t offset;
    std::string_view magic;
    std::string_view mime_type;
};

using namespace std::string_view_literals;

// Checked in order; the first match wins. Longer, more specific signatures come before the short
// ones they could be mistaken for.
constexpr std::array kSignatures{
    // Images.
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    Signature{0, "\xff\xd8\xff"sv, "image/jpeg"},
    Signature{0, "GIF87a"sv, "image/gif"},
    Signature{0, "GIF89a"sv, "image/gif"},
    Signature{0, "II*\0"sv, "image/tiff"},
    Signature{0, "MM\0*"sv, "image/tiff"},
    Signature{0, "\0\0\1\0"sv, "image/vnd.microsoft.icon"},
    // Fonts.
    Signature{0, "wOFF"sv, "font/woff"},
    Signature{0, "wOF2"sv, "font/woff2"},
    Signature{0, "OTTO"sv, "font/otf"},
    Signature{0, "\0\1\0\0\0"sv, "font/ttf"},
    // WebAssembly and executables.
    Signature{0, "\0asm"sv, "application/wasm"},
    Signature{0,
              "\x7f"
              "ELF"sv,
              "application/x-executable"},
    Signature{0, "\xcf\xfa\xed\xfe"sv, "application/x-mach-binary"},
    Signature{0, "\xfe\xed\xfa\xcf"sv, "application/x-mach-binary"},
    Signature{0, "MZ"sv, "application/vnd.microsoft.portable-executable"},
    // Archives and compressed data.
    Signature{0, "PK\x03\x04"sv, "application/zip"},
    Signature{0, "\x1f\x8b"sv, "application/gzip"},
    Signature{0, "BZh"sv, "application/x-bzip2"},
    Signature{0,
              "\xfd"
              "7zXZ\0"sv,
              "application/x-xz"},
    Signature{0, "7z\xbc\xaf\x27\x1c"sv, "application/x-7z-compressed"},
    Signature{0, "Rar!\x1a\x07"sv, "application/vnd.rar"},
    Signature{0, "\x28\xb5\x2f\xfd"sv, "application/zstd"},
    Signature{257, "ustar"sv, "application/x-tar"},
    // Documents.
    Signature{0, "%PDF-"sv, "application/pdf"},
    Signature{0, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"sv, "application/x-ole-storage"},
    Signature{0, "{\\rtf"sv, "application/rtf"},
    // Audio.
    Signature{0, "ID3"sv, "audio/mpeg"},
    Signature{0, "\xff\xfb"sv, "audio/mpeg"},
    Signature{0, "\xff\xf3"sv, "audio/mpeg"},
    Signature{0, "\xff\xf2"sv, "audio/mpeg"},
    Signature{0, "OggS"sv, "audio/ogg"},
    Signature{0, "fLaC"sv, "audio/x-flac"},
    Signature{0, "#!AMR"sv, "audio/amr"},
    // Video.
    Signature{0, "FLV\x01"sv, "video/x-flv"},
    // Text with an unmistakable opening.
    Signature{0, "<?xml"sv, "text/xml"},
    Signature{0, "#!/"sv, "text/x-shellscript"},
};

bool has_at(Bytes content, std::size_t offset, std::string_view magic) {
    if (content.size() < offset || content.size() - offset < magic.size()) return false;
    for (std::size_t i = 0; i < magic.size(); ++i) {
        if (content[offset + i] != static_cast<std::uint8_t>(magic[i])) return false;
    }
    return true;
}

// RIFF containers name their kind at offset 8.
std::optional<std::string_view> sniff_riff(Bytes content) {
    if (!has_at(content, 0, "RIFF")) return std::nullopt;
    if (has_at(content, 8, "WEBP")) return "image/webp";
    if (has_at(content, 8, "WAVE")) return "audio/x-wav";
    if (has_at(content, 8, "AVI ")) return "video/x-msvideo";
    return std::nullopt;
}

// ISO base media files ("ftyp" box at offset 4) name their major brand at offset 8.
std::optional<std::string_view> sniff_iso_media(Bytes content) {
    if (!has_at(content, 4, "ftyp") || content.size() < 12) return std::nullopt;
    if (has_at(content, 8, "avif") || has_at(content, 8, "avis")) return "image/avif";
    if (has_at(content, 8, "heic") || has_at(content, 8, "heix")) return "image/heif";
    if (has_at(content, 8, "M4A ")) return "audio/mp4";
    if (has_at(content, 8, "qt  ")) return "video/quicktime";
    return "video/mp4";
}

// Matroska and WebM share one header; WebM says so in its document type.
std::optional<std::string_view> sniff_matroska(Bytes content) {
    if (!has_at(content, 0, "\x1a\x45\xdf\xa3")) return std::nullopt;
    const std::size_t window = std::min<std::size_t>(content.size(), 64);
    for (std::size_t i = 4; i + 4 <= window; ++i) {
        if (has_at(content, i, "webm")) return "video/webm";
    }
    return "video/x-matroska";
}

// The HTML openings a browser sniffs: after leading white space, one of these tags (any letter
// case) followed by a space or ">".
std::optional<std::string_view> sniff_html(Bytes content) {
    static constexpr std::array kOpenings{
        "<!doctype html"sv,
        "<html"sv,
        "<head"sv,
        "<script"sv,
        "<iframe"sv,
        "<h1"sv,
        "<div"sv,
        "<font"sv,
        "<table"sv,
        "<a"sv,
        "<style"sv,
        "<title"sv,
        "<b"sv,
        "<body"sv,
        "<br"sv,
        "<p"sv,
        "<!--"sv,
    };
    std::size_t start = 0;
    while (start < content.size() &&
           (content[start] == ' ' || content[start] == '\t' || content[start] == '\n' ||
            content[start] == '\f' || content[start] == '\r')) {
        ++start;
    }
    for (const std::string_view opening : kOpenings) {
        const std::size_t end = start + opening.size();
        if (content.size() <= end) continue;
        bool matches = true;
        for (std::size_t i = 0; i < opening.size() && matches; ++i) {
            matches = text::ascii_lower(static_cast<char>(content[start + i])) == opening[i];
        }
        if (matches && (content[end] == ' ' || content[end] == '>')) return "text/html";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> sniff_mime_type(Bytes content) {
    // Containers first: their markers are longer than the short magic numbers below.
    if (auto type = sniff_riff(content)) return type;
    if (auto type = sniff_iso_media(content)) return type;
    if (auto type = sniff_matroska(content)) return type;
    for (const Signature& signature : kSignatures) {
        if (has_at(content, signature.offset, signature.magic)) return signature.mime_type;
    }
    return sniff_html(content);
}

std::string_view mime_type_from_name(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    const std::string_view extension = dot == std::string_view::npos ? name : name.substr(dot + 1);
    if (extension == "js" || extension == "mjs") return "text/javascript";
    if (extension == "css" || extension == "less" || extension == "sass" || extension == "styl") {
        return "text/css";
    }
    if (extension == "csv") return "text/csv";
    if (extension == "html") return "text/html";
    if (extension == "ico") return "image/vnd.microsoft.icon";
    if (extension == "json") return "application/json";
    if (extension == "jsonld") return "application/ld+json";
    if (extension == "mp4") return "video/mp4";
    if (extension == "bin") return "application/octet-stream";
    if (extension == "rtf") return "application/rtf";
    if (extension == "svg") return "image/svg+xml";
    if (extension == "txt") return "text/plain";
    return "text/html";
}

std::string_view guess_mime_type(Bytes content, std::string_view name) {
    // 1. The content's signature, unless the name is an SVG's or the signature says plain text.
    if (!name.ends_with(".svg")) {
        const auto sniffed = sniff_mime_type(content);
        if (sniffed && *sniffed != "text/plain") return *sniffed;
    }
    // 2. The extension.
    return mime_type_from_name(name);
}

}  // namespace tavro::web_bundle
