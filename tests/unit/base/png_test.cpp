// PNG decoding: the shipped icon and small files of every colour type decode to the RGBA pixels
// they hold; malformed, truncated and oversized files are answered with an error.
#include "base/png.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::png {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const Bytes& shipped_icon() {
    static const Bytes bytes = read_bytes(TAVRO_SOURCE_DIR "/icons/32x32.png");
    return bytes;
}

// --- A small PNG writer for fixtures: chunks with their CRC, the pixel rows in one stored block
// ---

void put32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back((value >> shift) & 0xFF);
}

std::uint32_t crc32(const Bytes& bytes, std::size_t from) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = from; i < bytes.size(); ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

void put_chunk(Bytes& out, std::string_view type, const Bytes& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    put32(out, crc32(out, start));
}

// A zlib stream holding `raw` uncompressed (one stored block, so at most 65535 bytes).
Bytes zlib_stored(const Bytes& raw) {
    Bytes out = {0x78, 0x01, 0x01};
    const auto length = static_cast<std::uint16_t>(raw.size());
    out.push_back(length & 0xFF);
    out.push_back(length >> 8);
    out.push_back(~length & 0xFF);
    out.push_back((~length >> 8) & 0xFF);
    out.insert(out.end(), raw.begin(), raw.end());
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    put32(out, (b << 16) | a);
    return out;
}

struct Header {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint8_t depth = 8;
    std::uint8_t colour_type = 6;
    std::uint8_t interlace = 0;
};

struct Chunk {
    std::string type;
    Bytes data;
};

// Signature, IHDR, the `before_data` chunks (PLTE, tRNS), IDAT with `rows` (each row led by its
// filter byte), IEND.
Bytes png_file(const Header& header, const Bytes& rows,
               const std::vector<Chunk>& before_data = {}) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put32(ihdr, header.width);
    put32(ihdr, header.height);
    ihdr.insert(ihdr.end(), {header.depth, header.colour_type, 0, 0, header.interlace});
    put_chunk(out, "IHDR", ihdr);
    for (const Chunk& chunk : before_data) put_chunk(out, chunk.type, chunk.data);
    put_chunk(out, "IDAT", zlib_stored(rows));
    put_chunk(out, "IEND", {});
    return out;
}

Bytes truncated(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

// --- The shipped icon ---

TEST(Png, TheShippedIconIsA32By32RgbaImageWithTransparentCorners) {
    auto icon = decode_png(shipped_icon());
    ASSERT_TRUE(icon.has_value()) << icon.error();
    EXPECT_EQ(icon->width, 32u);
    EXPECT_EQ(icon->height, 32u);
    ASSERT_TRUE(icon->has_consistent_size());
    auto alpha = [&](std::size_t x, std::size_t y) { return icon->rgba[(y * 32 + x) * 4 + 3]; };
    // The rounded square leaves its corners see-through and covers its middle.
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(31, 31), 0);
    EXPECT_EQ(alpha(16, 16), 255);
    // The file itself is RGBA (colour type 6), as the desktop takes it without conversion.
    EXPECT_EQ(shipped_icon().at(25), 6);
}

// --- Colour types and forms, each to the RGBA bytes it stands for ---

TEST(Png, EveryColourTypeDecodesToRgba) {
    const Bytes palette = {255, 0, 0, 0, 0, 255};
    const Bytes widest_row(1 + kMaxPngSide, 0);
    Bytes widest_rgba;
    for (std::uint32_t x = 0; x < kMaxPngSide; ++x)
        widest_rgba.insert(widest_rgba.end(), {0, 0, 0, 255});
    struct Case {
        std::string name;
        Bytes file;
        std::uint32_t width, height;
        Bytes rgba;
    };
    const std::vector<Case> cases = {
        {"rgba 8-bit",
         png_file({.width = 2}, {0, 10, 20, 30, 40, 50, 60, 70, 80}),
         2,
         1,
         {10, 20, 30, 40, 50, 60, 70, 80}},
        {"rgb 8-bit",
         png_file({.width = 2, .colour_type = 2}, {0, 1, 2, 3, 4, 5, 6}),
         2,
         1,
         {1, 2, 3, 255, 4, 5, 6, 255}},
        {"grey 8-bit",
         png_file({.width = 2, .colour_type = 0}, {0, 0, 200}),
         2,
         1,
         {0, 0, 0, 255, 200, 200, 200, 255}},
        {"grey and alpha 8-bit",
         png_file({.colour_type = 4}, {0, 90, 255}),
         1,
         1,
         {90, 90, 90, 255}},
        {"palette with transparency",
         png_file({.width = 2, .colour_type = 3}, {0, 0, 1},
                  {{"PLTE", palette}, {"tRNS", {255, 0}}}),
         2,
         1,
         {255, 0, 0, 255, 0, 0, 255, 0}},
        {"two rows, each with its filter",
         png_file({.height = 2, .colour_type = 0}, {0, 7, 0, 9}),
         1,
         2,
         {7, 7, 7, 255, 9, 9, 9, 255}},
        {"rgb 16-bit",
         png_file({.depth = 16, .colour_type = 2}, {0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF}),
         1,
         1,
         {255, 0, 255, 255}},
        {"interlaced", png_file({.interlace = 1}, {0, 1, 2, 3, 4}), 1, 1, {1, 2, 3, 4}},
        {"as wide as allowed", png_file({.width = kMaxPngSide, .colour_type = 0}, widest_row),
         kMaxPngSide, 1, widest_rgba},
    };
    for (const Case& c : cases) {
        auto decoded = decode_png(c.file);
        ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error();
        EXPECT_EQ(decoded->width, c.width) << c.name;
        EXPECT_EQ(decoded->height, c.height) << c.name;
        EXPECT_EQ(decoded->rgba, c.rgba) << c.name;
    }
}

// --- Malformed input: an error every time, never a crash ---

// Our own checks come first; past them, libpng's text names what is broken (each case below is
// broken in one way only, and its text shows that the decoder stopped for that reason).
TEST(Png, MalformedInputIsAnsweredWithAnError) {
    Bytes wrong_signature = shipped_icon();
    wrong_signature[1] = 'Q';
    Bytes bad_header_crc = shipped_icon();
    bad_header_crc[29] ^= 0xFF;  // the first byte of the IHDR's CRC
    Bytes bad_zlib_header = png_file({}, {0, 1, 2, 3, 4});
    bad_zlib_header[8 + 25 + 8] = 0x00;  // the first byte of the IDAT data
    Bytes no_data = png_file({}, {0, 1, 2, 3, 4});
    no_data.erase(no_data.begin() + 33, no_data.end() - 12);  // IHDR then IEND

    struct Case {
        std::string name;
        Bytes file;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty", {}, "empty input"},
        {"a GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, "not a PNG file"},
        {"wrong signature", wrong_signature, "not a PNG file"},
        {"shorter than the signature", truncated(shipped_icon(), 5), "not a PNG file"},
        {"huge declared size", png_file({.width = 100000, .height = 100000}, {0}),
         "100000x100000 pixels is more than 2048 on a side"},
        {"one side one pixel too wide", png_file({.width = kMaxPngSide + 1}, {0}),
         "2049x1 pixels is more than 2048 on a side"},
        {"one side one pixel too tall", png_file({.height = kMaxPngSide + 1}, {0}),
         "1x2049 pixels is more than 2048 on a side"},
        {"the signature alone", truncated(shipped_icon(), 8), "read beyond end of data"},
        {"cut inside the header", truncated(shipped_icon(), 20), "read beyond end of data"},
        {"cut after the header", truncated(shipped_icon(), 33), "read beyond end of data"},
        {"cut inside the pixel data", truncated(shipped_icon(), shipped_icon().size() / 2),
         "read beyond end of data"},
        {"header CRC wrong", bad_header_crc, "IHDR: CRC error"},
        {"zero width", png_file({.width = 0}, {0}), "Invalid IHDR data"},
        {"width beyond the format", png_file({.width = 0x80000000u}, {0}),
         "PNG unsigned integer out of range"},
        {"unknown colour type", png_file({.colour_type = 5}, {0, 1, 2}), "Invalid IHDR data"},
        {"bit depth the colour type cannot have", png_file({.depth = 3}, {0, 1, 2, 3, 4}),
         "Invalid IHDR data"},
        {"palette image without a palette", png_file({.colour_type = 3}, {0, 0}),
         "IDAT: Missing PLTE before IDAT"},
        {"fewer pixel bytes than rows", png_file({.width = 4, .height = 4}, {0, 1, 2, 3}),
         "Not enough image data"},
        {"unknown row filter", png_file({}, {9, 1, 2, 3, 4}), "bad adaptive filter value"},
        {"pixel data not zlib", bad_zlib_header, "IDAT: incorrect header check"},
        {"no pixel data at all", no_data, "IEND: out of place"},
    };
    for (const Case& c : cases) {
        auto decoded = decode_png(c.file);
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded.error(), c.error) << c.name;
    }
}

}  // namespace
}  // namespace tavro::png
