// Zip archives written byte by byte, so that a test can build every kind of hostile archive: names
// with NUL or traversal, lying sizes, wrong CRCs, foreign methods, encryption flags, many entries.
// Deflate comes from zlib; everything else is written as the format lays it out.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::testing {

struct ZipEntry {
    std::string name;  // the stored bytes, NUL and all
    std::string data;  // what the entry unpacks to
    enum class Method : std::uint16_t {
        Stored = 0,
        Deflate = 8,
        Bzip2 = 12
    } method = Method::Deflate;
    std::uint16_t flags = 0;
    std::optional<std::uint32_t> crc{};            // the right CRC-32 unless given
    std::optional<std::uint32_t> declared_size{};  // the true size unless given
    std::optional<std::string> compressed{};       // the real compressed bytes unless given
    std::uint32_t external_attributes = 0100644U << 16;
};

inline ZipEntry stored(std::string name, std::string data = {}) {
    return ZipEntry{
        .name = std::move(name), .data = std::move(data), .method = ZipEntry::Method::Stored};
}

inline ZipEntry deflated(std::string name, std::string data) {
    return ZipEntry{.name = std::move(name), .data = std::move(data)};
}

inline std::string raw_deflate(std::string_view data, int level = Z_BEST_SPEED) {
    z_stream stream{};
    deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

inline std::uint32_t crc32_of(std::string_view data) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

class ZipWriter {
public:
    // `zip64`: every size and offset in its zip64 extra field (the classic fields hold the zip64
    // marker), and the zip64 end record with its locator before the classic one, as writers that
    // stream or force zip64 lay them out.
    explicit ZipWriter(bool zip64 = false) : zip64_(zip64) {}

    void add(const ZipEntry& entry) {
        const std::string compressed =
            entry.compressed ? *entry.compressed
                             : (entry.method == ZipEntry::Method::Deflate ? raw_deflate(entry.data)
                                                                          : entry.data);
        const std::uint32_t crc = entry.crc.value_or(crc32_of(entry.data));
        const std::uint32_t size =
            entry.declared_size.value_or(static_cast<std::uint32_t>(entry.data.size()));
        const auto offset = static_cast<std::uint64_t>(body_.size());
        const auto method = static_cast<std::uint16_t>(entry.method);
        const std::uint16_t needed = zip64_ ? 45 : 20;
        constexpr std::uint32_t kMarker = 0xFFFFFFFF;

        put32(body_, 0x04034b50);
        put16(body_, needed);
        put16(body_, entry.flags);
        put16(body_, method);
        put16(body_, 0);     // time
        put16(body_, 0x21);  // date: 1980-01-01
        put32(body_, crc);
        put32(body_, zip64_ ? kMarker : static_cast<std::uint32_t>(compressed.size()));
        put32(body_, zip64_ ? kMarker : size);
        put16(body_, static_cast<std::uint16_t>(entry.name.size()));
        put16(body_, zip64_ ? 20 : 0);
        body_ += entry.name;
        if (zip64_) {
            put16(body_, 0x0001);
            put16(body_, 16);
            put64(body_, size);
            put64(body_, compressed.size());
        }
        body_ += compressed;

        put32(directory_, 0x02014b50);
        put16(directory_, zip64_ ? 0x032D : 0x031E);  // made on Unix
        put16(directory_, needed);
        put16(directory_, entry.flags);
        put16(directory_, method);
        put16(directory_, 0);
        put16(directory_, 0x21);
        put32(directory_, crc);
        put32(directory_, zip64_ ? kMarker : static_cast<std::uint32_t>(compressed.size()));
        put32(directory_, zip64_ ? kMarker : size);
        put16(directory_, static_cast<std::uint16_t>(entry.name.size()));
        put16(directory_, zip64_ ? 28 : 0);
        put16(directory_, 0);
        put16(directory_, 0);
        put16(directory_, 0);
        put32(directory_, entry.external_attributes);
        put32(directory_, zip64_ ? kMarker : static_cast<std::uint32_t>(offset));
        directory_ += entry.name;
        if (zip64_) {
            put16(directory_, 0x0001);
            put16(directory_, 24);
            put64(directory_, size);
            put64(directory_, compressed.size());
            put64(directory_, offset);
        }
        ++count_;
    }

    [[nodiscard]] std::string finish(std::string_view comment = {}) const {
        std::string out = body_;
        out += directory_;
        if (zip64_) {
            const auto record = static_cast<std::uint64_t>(out.size());
            put32(out, 0x06064b50);
            put64(out, 44);  // the size of the rest of the record
            put16(out, 45);
            put16(out, 45);
            put32(out, 0);
            put32(out, 0);
            put64(out, count_);
            put64(out, count_);
            put64(out, directory_.size());
            put64(out, body_.size());
            put32(out, 0x07064b50);
            put32(out, 0);
            put64(out, record);
            put32(out, 1);
        }
        put32(out, 0x06054b50);
        put16(out, 0);
        put16(out, 0);
        put16(out, zip64_ ? 0xFFFF : static_cast<std::uint16_t>(count_));
        put16(out, zip64_ ? 0xFFFF : static_cast<std::uint16_t>(count_));
        put32(out, zip64_ ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory_.size()));
        put32(out, zip64_ ? 0xFFFFFFFF : static_cast<std::uint32_t>(body_.size()));
        put16(out, static_cast<std::uint16_t>(comment.size()));
        out += comment;
        return out;
    }

private:
    static void put16(std::string& out, std::uint16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    }
    static void put32(std::string& out, std::uint32_t v) {
        put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
        put16(out, static_cast<std::uint16_t>(v >> 16));
    }
    static void put64(std::string& out, std::uint64_t v) {
        put32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFF));
        put32(out, static_cast<std::uint32_t>(v >> 32));
    }

    bool zip64_;
    std::string body_;
    std::string directory_;
    std::size_t count_ = 0;
};

inline std::string build_zip(const std::vector<ZipEntry>& entries) {
    ZipWriter writer;
    for (const ZipEntry& entry : entries) writer.add(entry);
    return writer.finish();
}

// The same laid out in the zip64 form throughout (ZipWriter).
inline std::string build_zip64(const std::vector<ZipEntry>& entries) {
    ZipWriter writer(true);
    for (const ZipEntry& entry : entries) writer.add(entry);
    return writer.finish();
}

}  // namespace tavro::testing
