// The compositor calls at every size the effects allow: the rasteriser's source-over and
// destination-in against the blends written out pixel by pixel, from small pixmaps, where
// every alpha and colour is tried, to pixmaps far wider than one call of the compositor.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "composite_by_hand.hpp"
#include "effects/drop_shadow.hpp"
#include "effects/pixel_conversions.hpp"
#include "effects/rasteriser.hpp"
#include "effects/rounded_corners.hpp"
#include "test_support.hpp"

namespace morvex {
namespace {

using testing::coverage_at;

using testing::mask_by_hand;
using testing::source_over_by_hand;

// Premultiplied pixels of every alpha, colour at most alpha.
PremulPixmap random_pixmap(std::uint32_t w, std::uint32_t h, std::mt19937& rng) {
    PremulPixmap pixmap = checked_pixmap(w, h);
    for (std::size_t i = 0; i < pixmap.pixels.size; i += 4) {
        std::uint8_t* p = pixmap.pixels.data() + i;
        const std::uint32_t roll = rng() % 8;
        p[3] = roll == 0 ? 0 : roll == 1 ? 255 : static_cast<std::uint8_t>(rng());
        for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(rng() % (p[3] + 1u));
    }
    return pixmap;
}

PremulPixmap copy_of(const PremulPixmap& pixmap) {
    PremulPixmap copy = checked_pixmap(pixmap.width, pixmap.height);
    std::memcpy(copy.pixels.data(), pixmap.pixels.data(), pixmap.pixels.size);
    return copy;
}

// The first pixel where two pixmaps of one size differ, or -1.
std::int64_t first_difference(const PremulPixmap& a, const PremulPixmap& b) {
    for (std::size_t i = 0; i < a.pixels.size; i += 4) {
        if (std::memcmp(a.pixels.data() + i, b.pixels.data() + i, 4) != 0) {
            return static_cast<std::int64_t>(i / 4);
        }
    }
    return -1;
}

TEST(Rasteriser, SourceOverIsTheBlendWrittenOut) {
    // Every source alpha and colour over destinations of every alpha.
    std::mt19937 rng(11);
    PremulPixmap source = checked_pixmap(256, 256);
    for (int a = 0; a < 256; ++a) {
        for (int c = 0; c < 256; ++c) {
            std::uint8_t* p = source.pixels.data() + (a * 256 + c) * 4;
            p[0] = static_cast<std::uint8_t>(c % (a + 1));
            p[1] = static_cast<std::uint8_t>(rng() % (a + 1));
            p[2] = static_cast<std::uint8_t>(a - p[0]);
            p[3] = static_cast<std::uint8_t>(a);
        }
    }
    for (int round = 0; round < 8; ++round) {
        PremulPixmap by_rasteriser = random_pixmap(256, 256, rng);
        PremulPixmap by_hand = copy_of(by_rasteriser);
        draw_source_over(by_rasteriser, 0, 0, source);
        source_over_by_hand(by_hand, 0, 0, source);
        ASSERT_EQ(first_difference(by_rasteriser, by_hand), -1) << "round " << round;
    }
}

TEST(Rasteriser, SourceOverAtEveryWidth) {
    // Widths about the compositor's limit and several times beyond it, drawn inside, cut at
    // the left and cut at the right.
    struct Case {
        std::uint32_t target_width, source_width;
        std::int32_t x, y;
    };
    const std::vector<Case> cases = {
        {32766, 32766, 0, 0},   {32767, 32767, 0, 0},      {32769, 32767, 1, 1},
        {40002, 40000, 1, 0},   {65537, 65537, 0, 0},      {65537, 70000, -3000, -1},
        {200002, 200000, 1, 1}, {200000, 200000, 7000, 0}, {1100000, 1048577, 51423, 0},
    };
    std::mt19937 rng(12);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.target_width) + " wide, source " +
                     std::to_string(c.source_width) + " at " + std::to_string(c.x) + ", " +
                     std::to_string(c.y));
        const PremulPixmap source = random_pixmap(c.source_width, 3, rng);
        PremulPixmap by_rasteriser = random_pixmap(c.target_width, 4, rng);
        PremulPixmap by_hand = copy_of(by_rasteriser);
        draw_source_over(by_rasteriser, c.x, c.y, source);
        source_over_by_hand(by_hand, c.x, c.y, source);
        EXPECT_EQ(first_difference(by_rasteriser, by_hand), -1);
    }
}

TEST(Rasteriser, MaskWithCoverageIsTheBlendWrittenOut) {
    // Tiles of the largest side along either axis, at the far end of wide and tall targets,
    // with the coverage of a curve as well as whole and empty pixels.
    struct Case {
        std::uint32_t target_width, target_height, tile_width, tile_height, x0, y0;
    };
    const std::vector<Case> cases = {
        {300, 200, 300, 200, 0, 0},
        {kCoverageTileLimit, 3, kCoverageTileLimit, 3, 0, 0},
        {200000, 2, kCoverageTileLimit, 2, 200000 - kCoverageTileLimit, 0},
        {3, kCoverageTileLimit + 5, 3, kCoverageTileLimit, 0, 5},
        {1048577, 1, 7, 1, 1048570, 0},
    };
    std::mt19937 rng(13);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tile_width) + "x" + std::to_string(c.tile_height) +
                     " tile at " + std::to_string(c.x0) + ", " + std::to_string(c.y0));
        // A circle-like outline about the tile's middle, so the tile holds every coverage.
        const double cx = c.x0 + c.tile_width / 2.0, cy = c.y0 + c.tile_height / 2.0;
        const double rx = c.tile_width / 2.0 - 0.3, ry = c.tile_height / 2.0 - 0.3;
        const auto outline = finish_path({
            {PathVerb::move_to, {}, {cx - rx, cy}},
            {PathVerb::quad_to, {cx - rx, cy - ry}, {cx, cy - ry}},
            {PathVerb::quad_to, {cx + rx, cy - ry}, {cx + rx, cy}},
            {PathVerb::quad_to, {cx + rx, cy + ry}, {cx, cy + ry}},
            {PathVerb::quad_to, {cx - rx, cy + ry}, {cx - rx, cy}},
            {PathVerb::close, {}, {}},
        });
        ASSERT_TRUE(outline);
        const CoverageTile tile = fill_coverage(*outline, c.x0, c.y0, c.tile_width, c.tile_height);
        bool partial = false;
        for (std::uint32_t y = 0; y < tile.height && !partial; ++y) {
            for (std::uint32_t x = 0; x < tile.width && !partial; ++x) {
                partial = coverage_at(tile, x, y) != 0 && coverage_at(tile, x, y) != 255;
            }
        }
        EXPECT_TRUE(partial);
        PremulPixmap by_rasteriser = random_pixmap(c.target_width, c.target_height, rng);
        PremulPixmap by_hand = copy_of(by_rasteriser);
        mask_with_coverage(by_rasteriser, c.x0, c.y0, tile);
        mask_by_hand(by_hand, c.x0, c.y0, tile);
        EXPECT_EQ(first_difference(by_rasteriser, by_hand), -1);
    }
}

// A broken precondition of the effects is a fault of the program, not a lack of memory: it
// stops the process with a message that says so instead of surfacing as "Out of memory".
TEST(InternalChecksDeathTest, BrokenPreconditionsAreNamed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto outline = finish_path({{PathVerb::move_to, {}, {0, 0}},
                                      {PathVerb::line_to, {}, {1, 0}},
                                      {PathVerb::line_to, {}, {1, 1}},
                                      {PathVerb::close, {}, {}}});
    ASSERT_TRUE(outline);
    EXPECT_DEATH(image_into_pixmap(Rgba8Image{3, 0, {}}), "Internal error: image size");
    EXPECT_DEATH(checked_pixmap(1, 0), "Internal error: pixmap size");
    EXPECT_DEATH(apply_rounded_corners(Rgba8Image{0, 1, {}}, 3), "Internal error: image size");
    EXPECT_DEATH(apply_rounded_corners(blank_image(4, 4), -std::numeric_limits<float>::infinity()),
                 "Internal error: outline of a radius");
    EXPECT_DEATH(apply_drop_shadow(blank_image(4, 4), 1e10f, 0, 0, 0, 0, 0, 255),
                 "Internal error: shadow settings");
    EXPECT_DEATH(fill_coverage(*outline, 0, 0, kCoverageTileLimit + 1, 1),
                 "Internal error: coverage tile within");
    PremulPixmap small = checked_pixmap(4, 4);
    const CoverageTile tile = fill_coverage(*outline, 0, 0, 4, 4);
    EXPECT_DEATH(mask_with_coverage(small, 1, 0, tile), "Internal error: coverage tile inside");
}

}  // namespace
}  // namespace morvex
