// An RGBA picture in memory: what window icons, tray images and badges are made of.
//
// A plain value; `rgba` holds width * height * 4 bytes, rows from top to bottom, R G B A per pixel,
// not premultiplied. Nothing checks that the size matches; each consumer that relies on it checks
// it itself. It lives in base so that every layer can hold one: the PNG decoder makes it, the
// start-up context keeps the default window icon in it, and the platform interface draws it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavro {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba{};

    [[nodiscard]] bool has_consistent_size() const {
        return width > 0 && height > 0 &&
               rgba.size() == static_cast<std::size_t>(width) * height * 4;
    }
    friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

}  // namespace tavro
