#pragma once
// Where the drop shadow shows. Under an opaque image pixel the composite gives the image pixel
// itself, so the shadow is needed only outside the image and under pixels that are not
// opaque; each part of the canvas needing it is blurred on its own, from the part of the
// silhouette within the reach of the four passes.

#include <cstdint>
#include <vector>

#include "effects/drop_shadow.hpp"

namespace morvex {

// The canvas pixels [x0, x1) × [y0, y1).
struct PixelRect {
    std::uint64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    std::uint64_t width() const { return x1 - x0; }
    std::uint64_t height() const { return y1 - y0; }
};

struct ShadowRegion {
    PixelRect shows;  // the canvas pixels that take this region's shadow
    PixelRect reads;  // `shows` widened by 2 * pad on each side, cut at the canvas edges
};

// Regions whose `shows` are disjoint and together cover every canvas pixel except the image
// pixels of rows that are wholly opaque, as `opaque_rows` tells for each image row. Canvas rows
// are taken whole, except runs of more than 4 * pad wholly opaque image rows, of which only
// the margins beside the image are taken (none at all when the image is at most 4 * pad wide).
// The image lies at (m.left, m.top).
std::vector<ShadowRegion> shadow_regions(const std::vector<bool>& opaque_rows,
                                         std::uint64_t image_width, const ShadowMargins& m);

// Whether each of the `count` pixels from `pixels` has alpha 255.
bool all_opaque(const std::uint8_t* pixels, std::uint64_t count);

}  // namespace morvex
