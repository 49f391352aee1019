#include "base/png.h"

#include <png.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>

namespace tavro::png {
namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// libpng's own text for the failure recorded in `image`.
std::string failure_text(const png_image& image) {
    const std::size_t length = strnlen(image.message, sizeof image.message);
    if (length == 0) return "unreadable PNG data";
    return std::string(image.message, length);
}

// Owns the libpng state behind a png_image until png_image_finish_read or an early return frees it.
class ImageReader {
public:
    ImageReader() {
        std::memset(&image_, 0, sizeof image_);
        image_.version = PNG_IMAGE_VERSION;
    }
    ~ImageReader() { png_image_free(&image_); }
    ImageReader(const ImageReader&) = delete;
    ImageReader& operator=(const ImageReader&) = delete;

    png_image& image() { return image_; }

private:
    png_image image_;
};

}  // namespace

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return fail("empty input");
    if (bytes.size() < kSignature.size() ||
        std::memcmp(bytes.data(), kSignature.data(), kSignature.size()) != 0) {
        return fail("not a PNG file");
    }

    ImageReader reader;
    png_image& image = reader.image();
    // libpng reports every error of these two calls by a longjmp to a frame inside the call itself,
    // which then answers 0 with the text in `image.message`; no C++ frame is jumped over.
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
        return fail(failure_text(image));
    }
    if (image.width > kMaxPngSide || image.height > kMaxPngSide) {
        return fail(std::to_string(image.width) + "x" + std::to_string(image.height) +
                    " pixels is more than " + std::to_string(kMaxPngSide) + " on a side");
    }
    // 16-bit samples without a gamma of their own are taken as sRGB, as image editors write them,
    // not as linear light.
    image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    image.format = PNG_FORMAT_RGBA;

    RgbaImage decoded;
    decoded.width = image.width;
    decoded.height = image.height;
    decoded.rgba.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr) == 0) {
        return fail(failure_text(image));
    }
    return decoded;
}

}  // namespace tavro::png
