#pragma once
// The rasteriser's two blends written out pixel by pixel, for checking its composites at
// sizes where it cannot be compared with itself. Both use its 8-bit product x * y / 255,
// rounded as t = x * y + 128, (t + t / 256) / 256.

#include <algorithm>
#include <cstdint>

#include "effects/premul_pixmap.hpp"
#include "effects/rasteriser.hpp"
#include "test_support.hpp"

namespace morvex::testing {

inline std::uint8_t product_255(std::uint32_t x, std::uint32_t y) {
    const std::uint32_t t = x * y + 0x80u;
    return static_cast<std::uint8_t>(((t >> 8) + t) >> 8);
}

// Source-over of `source` drawn at (x, y): each channel s + d * (255 - source alpha) / 255.
inline void source_over_by_hand(PremulPixmap& target, std::int64_t x, std::int64_t y,
                                const PremulPixmap& source) {
    const std::int64_t x0 = std::max<std::int64_t>(x, 0);
    const std::int64_t y0 = std::max<std::int64_t>(y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(x + source.width, target.width);
    const std::int64_t y1 = std::min<std::int64_t>(y + source.height, target.height);
    for (std::int64_t ty = y0; ty < y1; ++ty) {
        for (std::int64_t tx = x0; tx < x1; ++tx) {
            const std::uint8_t* s =
                source.pixels.data() + ((ty - y) * std::int64_t{source.width} + (tx - x)) * 4;
            std::uint8_t* d = target.pixels.data() + (ty * std::int64_t{target.width} + tx) * 4;
            for (int k = 0; k < 4; ++k) {
                d[k] = static_cast<std::uint8_t>(
                    std::min<std::uint32_t>(255, s[k] + product_255(d[k], 255u - s[3])));
            }
        }
    }
}

// Destination-in with a coverage tile at (x0, y0): each channel d * coverage / 255.
inline void mask_by_hand(PremulPixmap& target, std::uint64_t x0, std::uint64_t y0,
                         const CoverageTile& tile) {
    for (std::uint32_t y = 0; y < tile.height; ++y) {
        std::uint8_t* row = target.pixels.data() + ((y0 + y) * target.width + x0) * 4;
        for (std::uint32_t x = 0; x < tile.width; ++x) {
            for (int k = 0; k < 4; ++k)
                row[x * 4 + k] = product_255(row[x * 4 + k], coverage_at(tile, x, y));
        }
    }
}

}  // namespace morvex::testing
