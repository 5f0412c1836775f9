// The in-place conversions and the rounded-corner cut that uses them, against the per-pixel
// rules and the cut made in the plain order (convert all, mask all, convert back).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "effects/pixel_conversions.hpp"
#include "effects/rasteriser.hpp"
#include "effects/rounded_corners.hpp"

namespace morvex {
namespace {

TEST(ConversionPaths, RoundTripTableIsBothRules) {
    const ConversionTables& tables = conversion_tables();
    // The counters are int because a std::uint8_t would wrap from 255 to 0 and the loop would not
    // end.
    for (int a = 0; a < 256; ++a) {
        for (int c = 0; c < 256; ++c) {
            const auto ca = static_cast<std::uint8_t>(c);
            const auto aa = static_cast<std::uint8_t>(a);
            // Alpha picks the row and the channel value the column, so c 10 at a 2 is entry 522.
            ASSERT_EQ(tables.round_trip[a * 256 + c],
                      demultiply_channel(premultiply_channel(ca, aa), aa))
                << "c " << c << " a " << a;
        }
    }
}

TEST(ConversionPaths, InPlaceConversionsFollowTheRules) {
    std::mt19937 rng(9);
    // Zero pixels must be accepted even where data() is null. The counts around four, and 17,
    // leave a remainder for a conversion that takes several pixels at a time.
    for (std::uint64_t count : {0u, 1u, 3u, 4u, 5u, 17u, 1000u}) {
        std::vector<std::uint8_t> pixels(count * 4);
        for (std::uint64_t i = 0; i < count; ++i) {
            // Runs of opaque pixels, as screenshots have, between pixels of any alpha.
            for (int k = 0; k < 3; ++k) pixels[i * 4 + k] = rng() & 0xff;
            // About two pixels in three are opaque; the rest draw their alpha from the whole
            // range, 0 and 255 included.
            pixels[i * 4 + 3] = rng() % 3 ? 255 : static_cast<std::uint8_t>(rng() & 0xff);
        }
        // Each conversion overwrites its input, so each gets a copy and pixels stays as the
        // reference.
        std::vector<std::uint8_t> pre = pixels, de = pixels, both = pixels;
        premultiply_pixels(pre.data(), count);
        demultiply_pixels(de.data(), count);
        round_trip_pixels(both.data(), count);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint8_t a = pixels[i * 4 + 3];
            for (int k = 0; k < 4; ++k) {
                const std::uint8_t c = pixels[i * 4 + k];
                const bool alpha = k == 3;
                ASSERT_EQ(pre[i * 4 + k], alpha ? a : premultiply_channel(c, a));
                ASSERT_EQ(de[i * 4 + k], alpha ? a : demultiply_channel(c, a));
                ASSERT_EQ(both[i * 4 + k],
                          alpha ? a : demultiply_channel(premultiply_channel(c, a), a));
            }
        }
    }
}

// The cut in the plain order: the whole image converted, one mask over all of it, the whole
// image converted back.
Rgba8Image cut_in_one_piece(const Rgba8Image& image, float radius) {
    const std::uint32_t w = image.width;
    const std::uint32_t h = image.height;
    // Goes through corner_radius_used, so that odd radii are settled before the outline is built.
    const auto outline = rounded_rect_path(w, h, corner_radius_used(w, h, radius));
    PremulPixmap pixmap = image_to_pixmap(image);
    const CoverageTile mask = fill_coverage(*outline, 0, 0, image.width, image.height);
    mask_with_coverage(pixmap, 0, 0, mask);
    return pixmap_to_image(std::move(pixmap));
}

TEST(ConversionPaths, RoundedCornersEqualTheCutInOnePiece) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::uint32_t w, h;
        float radius;
    };
    // Besides ordinary sizes, these cover radii too large for the image, zero, negative and NaN
    // ones, 31.9 just under half of 64, and images only a few pixels wide or high.
    const std::vector<Case> cases = {
        {1, 1, 12},  {10, 6, 4},   {7, 9, 100},     {40, 30, 12},   {40, 30, 0},   {40, 30, -2},
        {33, 5, 12}, {5, 33, 2.5}, {64, 64, 31.9f}, {64, 64, kNaN}, {120, 70, 12}, {3, 200, 1},
    };
    std::mt19937 rng(4);
    for (const Case& c : cases) {
        for (bool opaque : {true, false}) {
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " radius " +
                         std::to_string(c.radius) + (opaque ? " opaque" : " any alpha"));
            Rgba8Image image = blank_image(c.w, c.h);
            for (std::size_t i = 0; i < image.pixels.size; ++i) {
                // Every fourth byte is alpha. In the opaque round it is fixed at 255 and no random
                // number is drawn for it.
                image.pixels.data()[i] = (opaque && i % 4 == 3) ? 255 : rng() & 0xff;
            }
            const Rgba8Image expected = cut_in_one_piece(image, c.radius);
            // The cut is handed its image by move, so it gets a copy of the same bytes that the
            // expected result was made from.
            Rgba8Image copy = blank_image(c.w, c.h);
            std::memcpy(copy.pixels.data(), image.pixels.data(), image.pixels.size);
            const Rgba8Image out = apply_rounded_corners(std::move(copy), c.radius);
            // Checked first and fatally, because memcmp reads out.pixels.size bytes from both
            // buffers.
            ASSERT_EQ(out.pixels.size, expected.pixels.size);
            EXPECT_EQ(0, std::memcmp(out.pixels.data(), expected.pixels.data(), out.pixels.size));
        }
    }
}

}  // namespace
}  // namespace morvex
