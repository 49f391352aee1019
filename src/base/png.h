// PNG files decoded into RGBA pixels, on libpng's simplified reading API.
//
// `decode_png` reads any PNG libpng reads (every colour type and bit depth, palettes and their
// transparency, interlacing) into 8-bit sRGB RGBA, not premultiplied (base/rgba_image.h). Its input
// is untrusted: the badge image and the icons go through it, and the same function must be safe on
// whatever a page or a file hands over. A malformed, truncated or oversized file is answered with
// an error, never a crash: libpng's errors are caught inside libpng's own setjmp frame, and a
// header that declares more than kMaxPngSide pixels on a side is refused before any pixel memory is
// taken.
//
// Errors: "empty input", "not a PNG file", "{w}x{h} pixels is more than {max} on a side", or
// libpng's own text for a broken file (for example "IHDR: CRC error"). Callers add what was being
// decoded. A pure function: any thread.
#pragma once

#include <cstdint>
#include <span>

#include "base/errors.h"
#include "base/rgba_image.h"

namespace tavro::png {

// The largest width and height decoded: 16 MiB of pixels at most, far above any icon or badge.
inline constexpr std::uint32_t kMaxPngSide = 2048;

[[nodiscard]] Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes);

}  // namespace tavro::png
