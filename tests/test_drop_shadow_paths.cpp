// The drop shadow's colourless path (alpha planes, fused composite) against the steps it
// replaces, run one by one on four-channel pixmaps and images.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "composite_by_hand.hpp"
#include "effects/box_blur.hpp"
#include "effects/drop_shadow.hpp"
#include "effects/pixel_conversions.hpp"
#include "effects/rasteriser.hpp"
#include "effects/rounded_corners.hpp"
#include "effects/shadow_regions.hpp"
#include "test_support.hpp"

namespace morvex {
namespace {

using testing::box_blur_horizontal;
using testing::box_blur_vertical;

// Gives apply_drop_shadow an image of its own, so the test's original stays as it was for the
// reference and later comparisons.
Rgba8Image copy_of(const Rgba8Image& image) {
    Rgba8Image copy = blank_image(image.width, image.height);
    // memcpy must not be given a null pointer even for zero bytes, so an empty image skips it.
    if (image.pixels.size) std::memcpy(copy.pixels.data(), image.pixels.data(), image.pixels.size);
    return copy;
}

using Composite = void (*)(PremulPixmap&, std::int32_t, std::int32_t, const PremulPixmap&);

// Gives the blend written out by hand the Composite signature, so that step_by_step can take it in
// place of the rasteriser's.
void source_over_written_out(PremulPixmap& target, std::int32_t x, std::int32_t y,
                             const PremulPixmap& source) {
    testing::source_over_by_hand(target, x, y, source);
}

// Every step as written: silhouette, tint, conversion, four passes, conversion, composite
// (with the rasteriser, or the blend written out), conversion.
Rgba8Image step_by_step(const Rgba8Image& image, float blur, float dx, float dy, std::uint8_t red,
                        std::uint8_t green, std::uint8_t blue, std::uint8_t alpha,
                        Composite source_over = draw_source_over) {
    // The margins fix the canvas size, the image's place on it (left, top) and the blur radius
    // (pad). Every later step takes its geometry from here.
    const ShadowMargins m = shadow_margins(image.width, image.height, blur, dx, dy);
    PremulPixmap shadow = checked_pixmap(m.canvas_width, m.canvas_height);
    const PremulPixmap image_pixmap = image_to_pixmap(image);
    // The offsets move only the silhouette; the image itself is later drawn at left and top.
    const SilhouettePosition at = silhouette_position(m, dx, dy);
    draw_source(shadow, at.x, at.y, image_pixmap);
    tint_shadow(shadow, red, green, blue, alpha);
    Rgba8Image blurred = pixmap_to_image(std::move(shadow));
    // Each axis gets two passes of radius pad, so a shadow pixel depends on pixels up to 2 * pad
    // away. The ShadowRegions test uses the same reach.
    if (m.pad > 0) {
        const auto r = static_cast<std::int32_t>(m.pad);
        blurred = box_blur_horizontal(blurred, r);
        blurred = box_blur_vertical(blurred, r);
        blurred = box_blur_horizontal(blurred, r);
        blurred = box_blur_vertical(blurred, r);
    }
    // The conversions between premultiplied and straight colour round to 8 bits. Leaving one out
    // could change the bytes that the faster path is held to.
    const PremulPixmap blurred_pixmap = image_to_pixmap(blurred);
    PremulPixmap canvas = checked_pixmap(m.canvas_width, m.canvas_height);
    draw_source(canvas, 0, 0, blurred_pixmap);
    // The image goes on last, so the shadow shows only outside it and through pixels that are not
    // opaque.
    source_over(canvas, static_cast<std::int32_t>(m.left), static_cast<std::int32_t>(m.top),
                image_pixmap);
    return pixmap_to_image(std::move(canvas));
}

// Opaque screenshots with rounded, soft and transparent parts, or noise of every alpha.
Rgba8Image test_image(std::uint32_t w, std::uint32_t h, int kind, std::mt19937& rng) {
    Rgba8Image image = blank_image(w, h);
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
        std::uint8_t* p = image.pixels.data() + i * 4;
        // Colour is drawn for every pixel, so these images also hold colour under alpha 0.
        for (int k = 0; k < 3; ++k) p[k] = rng() & 0xff;
        if (kind == 0) {
            p[3] = rng() & 0xff;
        } else {
            // Of 16 equally likely rolls, 0 gives a transparent pixel, 1 a random alpha and the
            // other 14 an opaque one.
            const std::uint32_t roll = rng() % 16;
            p[3] = roll == 0 ? 0 : roll == 1 ? static_cast<std::uint8_t>(rng() & 0xff) : 255;
        }
    }
    return image;
}

TEST(DropShadowPaths, ColourlessShadowEqualsTheSteps) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::uint32_t w, h;
        float blur, dx, dy;
    };
    // Besides plain cases, the table holds a single pixel, blurs of zero and close to it, a blur
    // far larger than the image's short side, fractional offsets of both signs, an offset that
    // throws the shadow clear of the image, and a NaN offset, which both paths must treat alike.
    const std::vector<Case> cases = {
        {1, 1, 20, 0, 8},         {7, 5, 5.5f, 0, 0},    {40, 23, 20, 0, 8},
        {33, 17, 3, 10, 20},      {33, 17, 3, -10, -20}, {20, 12, 0.2f, 0.5f, -0.5f},
        {20, 12, 0, 3.9f, -2.9f}, {19, 31, 7, -1000, 0}, {19, 31, 7, kNaN, 2},
        {64, 9, 40, 5, 0},        {9, 64, 130, 0, 5},    {150, 40, 12, -3, 100},
        {18, 18, 2, 0, -17},      {300, 2, 1, 1, 1},
    };
    // One generator feeds all cases in turn, so adding or moving a case changes the images of
    // those after it.
    std::mt19937 rng(3);
    for (const Case& c : cases) {
        for (int kind = 0; kind < 2; ++kind) {
            for (std::uint8_t alpha : {std::uint8_t{255}, std::uint8_t{128}, std::uint8_t{1}}) {
                SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " blur " +
                             std::to_string(c.blur) + " offsets " + std::to_string(c.dx) + ", " +
                             std::to_string(c.dy) + " kind " + std::to_string(kind) + " alpha " +
                             std::to_string(alpha));
                const Rgba8Image image = test_image(c.w, c.h, kind, rng);
                const Rgba8Image expected = step_by_step(image, c.blur, c.dx, c.dy, 0, 0, 0, alpha);
                const Rgba8Image out =
                    apply_drop_shadow(copy_of(image), c.blur, c.dx, c.dy, 0, 0, 0, alpha);
                // The sizes are checked first, and fatally, because memcmp reads as many bytes
                // from the output as the expected image has.
                ASSERT_EQ(out.width, expected.width);
                ASSERT_EQ(out.height, expected.height);
                ASSERT_EQ(0, std::memcmp(out.pixels.data(), expected.pixels.data(),
                                         expected.pixels.size));
            }
        }
    }
}

// Screenshot-like images: opaque flat panels and text-like noise with rounded corners, and
// the same with rows or columns of translucent and transparent pixels scattered through, so
// that the opaque rows come in runs of every length around the reach of the passes.
enum class Shape { rounded, rounded_with_rows, rounded_with_column, opaque };

// Fills the image with an opaque panel and noise, then lowers single alphas as the shape asks, and
// rounds the corners last. The choice of alphas decides which rows stay wholly opaque, and so
// where the shadow may be skipped.
Rgba8Image screenshot_like(std::uint32_t w, std::uint32_t h, Shape shape, std::mt19937& rng) {
    Rgba8Image image = blank_image(w, h);
    const std::uint8_t panel[3] = {static_cast<std::uint8_t>(rng()),
                                   static_cast<std::uint8_t>(rng()),
                                   static_cast<std::uint8_t>(rng())};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = image.pixels.data() + (std::size_t{y} * w + x) * 4;
            // The image is split into cells of 7 by 5 pixels, and every third cell along a row or
            // column holds text. At x = 14, y = 5 the sum is 2 + 1 = 3, so it is a text cell;
            // about a third of its pixels get a random colour.
            const bool text = (x / 7 + y / 5) % 3 == 0 && rng() % 3 == 0;
            for (int k = 0; k < 3; ++k) p[k] = text ? static_cast<std::uint8_t>(rng()) : panel[k];
            p[3] = 255;
        }
    }
    auto set_alpha = [&](std::uint32_t x, std::uint32_t y, std::uint8_t a) {
        image.pixels.data()[(std::size_t{y} * w + x) * 4 + 3] = a;
    };
    if (shape == Shape::rounded_with_rows) {
        // Rows at gaps of 1 to 3 times the reach apart, one pixel each, translucent or clear.
        for (std::uint32_t y = 3; y < h; y += 1 + rng() % 60) {
            // The alpha is 0 or 1 to 254, never 255, so each row visited does stop being opaque.
            set_alpha(rng() % w, y, rng() % 2 ? 0 : static_cast<std::uint8_t>(1 + rng() % 254));
        }
    }
    if (shape == Shape::rounded_with_column) {
        // Nearly every row gets one pixel that is not opaque, since a random alpha is 255 only
        // once in 256. Few rows are left that could be skipped.
        for (std::uint32_t y = 0; y < h; ++y) set_alpha(w - 1, y, static_cast<std::uint8_t>(rng()));
    }
    // Leaves before the rounding, so every row stays opaque.
    if (shape == Shape::opaque) return image;
    return apply_rounded_corners(std::move(image), 6.5f);
}

TEST(DropShadowPaths, ShadowOnlyWhereItShowsEqualsTheSteps) {
    struct Case {
        std::uint32_t w, h;
        Shape shape;
        float blur, dx, dy;
    };
    const std::vector<Case> cases = {
        {120, 90, Shape::rounded, 5, 0, 8},
        {120, 90, Shape::rounded, 3, -5, 4},
        {120, 90, Shape::rounded, 1, 0, 0},
        {120, 90, Shape::rounded, 0.5f, -3, 2},
        {120, 90, Shape::rounded, 0, 4, -3},
        {97, 131, Shape::rounded, 7, 30, -45},
        {97, 131, Shape::rounded, 7, -200, 300},
        {200, 64, Shape::rounded_with_rows, 4, 0, 8},
        {200, 240, Shape::rounded_with_rows, 6, -9, 2},
        {200, 240, Shape::rounded_with_rows, 2, 3, -7},
        {150, 80, Shape::rounded_with_column, 4, 0, 8},
        {150, 80, Shape::opaque, 4, 0, 8},
        {150, 80, Shape::opaque, 9, -9, -9},
        {40, 300, Shape::opaque, 9, 2, 2},  // no wider than the reach of the passes
        {41, 300, Shape::opaque, 5, 2, 2},
        {300, 20, Shape::opaque, 2, 1, 0},  // opaque rows fewer than the reach
        {640, 400, Shape::rounded, 20, 0, 8},
    };
    // Two black shadows and two coloured ones, so each image goes through both the colourless path
    // and the coloured one.
    const std::vector<std::array<std::uint8_t, 4>> colours = {
        {0, 0, 0, 128}, {0, 0, 0, 255}, {30, 60, 90, 255}, {200, 10, 10, 200}};
    std::mt19937 rng(13);
    for (const Case& c : cases) {
        // One image serves all four colours, so a failure for a single colour points at the colour
        // handling rather than at the image.
        const Rgba8Image image = screenshot_like(c.w, c.h, c.shape, rng);
        for (const auto& colour : colours) {
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " shape " +
                         std::to_string(static_cast<int>(c.shape)) + " blur " +
                         std::to_string(c.blur) + " offsets " + std::to_string(c.dx) + ", " +
                         std::to_string(c.dy) + " colour " + std::to_string(colour[0]) + "," +
                         std::to_string(colour[3]));
            const Rgba8Image expected =
                step_by_step(image, c.blur, c.dx, c.dy, colour[0], colour[1], colour[2], colour[3]);
            const Rgba8Image out = apply_drop_shadow(copy_of(image), c.blur, c.dx, c.dy, colour[0],
                                                     colour[1], colour[2], colour[3]);
            ASSERT_EQ(out.pixels.size, expected.pixels.size);
            ASSERT_EQ(0, std::memcmp(out.pixels.data(), expected.pixels.data(), out.pixels.size));
        }
    }
}

// Every canvas pixel outside the image or under an image pixel that is not opaque is shown by
// exactly one region, whose reads reach 2 * pad beyond it; only opaque image pixels may be left
// out, and on a screenshot most of them are.
TEST(ShadowRegions, CoverWhatTheShadowShowsThroughOnce) {
    struct Case {
        std::uint32_t w, h;
        Shape shape;
        float blur, dx, dy;
        double skipped;  // the least share of the image's pixels left out
    };
    // A share of 0.0 asks for no saving, only for correct cover. The opaque image with neither
    // blur nor offsets must skip everything, as no shadow pixel can be seen.
    const std::vector<Case> cases = {
        {640, 400, Shape::rounded, 20, 0, 8, 0.7},
        {640, 400, Shape::rounded, 20, -30, -30, 0.7},
        {200, 240, Shape::rounded_with_rows, 3, 0, 8, 0.0},
        {150, 80, Shape::rounded_with_column, 4, 0, 8, 0.0},
        {150, 80, Shape::opaque, 0, 0, 0, 1.0},
        {40, 300, Shape::opaque, 9, 2, 2, 0.0},
    };
    std::mt19937 rng(17);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " shape " +
                     std::to_string(static_cast<int>(c.shape)) + " blur " + std::to_string(c.blur));
        const Rgba8Image image = screenshot_like(c.w, c.h, c.shape, rng);
        const ShadowMargins m = shadow_margins(c.w, c.h, c.blur, c.dx, c.dy);
        const std::uint64_t cw = m.canvas_width, ch = m.canvas_height, reach = 2 * m.pad;
        std::vector<int> shown(cw * ch, 0);
        // One flag per image row, cleared by a single pixel below 255.
        std::vector<bool> opaque_rows(c.h, true);
        for (std::size_t i = 0; i < std::size_t{c.w} * c.h; ++i) {
            if (image.pixels.data()[i * 4 + 3] != 255) opaque_rows[i / c.w] = false;
        }
        // shadow_regions is given the row flags but not the pixels, so it cannot tell which column
        // of a row shows the shadow.
        for (const ShadowRegion& region : shadow_regions(opaque_rows, c.w, m)) {
            const PixelRect& s = region.shows;
            const PixelRect& r = region.reads;
            // The rectangles are half-open. This must hold before the loops below, which use the
            // coordinates as indices into shown.
            ASSERT_TRUE(s.x0 < s.x1 && s.y0 < s.y1 && s.x1 <= cw && s.y1 <= ch);
            // The comparison comes first because unsigned subtraction would wrap. With a reach of
            // 20, x0 = 50 reads from 30 and x0 = 5 from 0.
            EXPECT_EQ(r.x0, s.x0 > reach ? s.x0 - reach : 0);
            EXPECT_EQ(r.y0, s.y0 > reach ? s.y0 - reach : 0);
            EXPECT_EQ(r.x1, std::min(s.x1 + reach, cw));
            EXPECT_EQ(r.y1, std::min(s.y1 + reach, ch));
            for (std::uint64_t y = s.y0; y < s.y1; ++y) {
                for (std::uint64_t x = s.x0; x < s.x1; ++x) ++shown[y * cw + x];
            }
        }
        std::uint64_t left_out = 0;
        for (std::uint64_t y = 0; y < ch; ++y) {
            for (std::uint64_t x = 0; x < cw; ++x) {
                const bool in_image =
                    x >= m.left && x < m.left + c.w && y >= m.top && y < m.top + c.h;
                // in_image has to be tested first: outside the image the subtractions would wrap
                // and the index would miss the buffer.
                const bool opaque =
                    in_image &&
                    image.pixels.data()[((y - m.top) * c.w + (x - m.left)) * 4 + 3] == 255;
                const int times = shown[y * cw + x];
                // Regions must not overlap, not even over opaque pixels, where being shown once is
                // allowed but not needed.
                ASSERT_LE(times, 1) << x << ", " << y;
                if (!opaque) {
                    ASSERT_EQ(times, 1) << x << ", " << y;
                }
                // Only opaque image pixels can be counted here, since any other pixel with a count
                // of 0 has already failed the test.
                left_out += times == 0;
            }
        }
        // For 640 by 400 and a share of 0.7, at least 179200 of the 256000 image pixels must be
        // left out.
        EXPECT_GE(static_cast<double>(left_out), c.skipped * c.w * c.h);
    }
}

TEST(DropShadowPaths, ColouredShadowEqualsTheSteps) {
    std::mt19937 rng(5);
    const Rgba8Image image = test_image(37, 21, 0, rng);
    // The colours include two with a single channel at 1. They are almost black but must not be
    // handled as colourless.
    for (const auto& colour : std::vector<std::array<std::uint8_t, 4>>{
             {255, 0, 0, 255}, {1, 0, 0, 255}, {100, 50, 25, 128}, {0, 0, 1, 200}}) {
        const Rgba8Image expected =
            step_by_step(image, 6, 2, 3, colour[0], colour[1], colour[2], colour[3]);
        const Rgba8Image out =
            apply_drop_shadow(copy_of(image), 6, 2, 3, colour[0], colour[1], colour[2], colour[3]);
        ASSERT_EQ(out.pixels.size, expected.pixels.size);
        EXPECT_EQ(0, std::memcmp(out.pixels.data(), expected.pixels.data(), out.pixels.size));
    }
}

// Canvases about and far beyond the width of one compositor call: the image is composited
// over its shadow in every column, on both paths.
TEST(DropShadowPaths, WideCanvasesEqualTheSteps) {
    struct Shadow {
        float blur, dx, dy;
        std::array<std::uint8_t, 4> colour;
    };
    const std::vector<Shadow> shadows = {
        {1, 0, 0, {30, 60, 90, 255}},
        {1, 0, 0, {0, 0, 0, 255}},
        {2, 3, 1, {200, 10, 10, 200}},
        {2, -5, 0, {0, 0, 0, 128}},
    };
    std::mt19937 rng(7);
    // The widths lie just below, at and beyond 32767, and go past 65536. A height of 2 keeps even
    // the widest image at 1.6 MB.
    for (std::uint32_t width : {32766u, 32767u, 40000u, 65537u, 200000u}) {
        for (int kind = 0; kind < 2; ++kind) {
            const Rgba8Image image = test_image(width, 2, kind, rng);
            for (const Shadow& s : shadows) {
                SCOPED_TRACE(std::to_string(width) + " wide, kind " + std::to_string(kind) +
                             ", blur " + std::to_string(s.blur) + ", colour " +
                             std::to_string(s.colour[0]) + "," + std::to_string(s.colour[3]));
                // The reference blends with the written-out source-over, so its last step does not
                // depend on the rasteriser call whose width is being tested.
                const Rgba8Image expected =
                    step_by_step(image, s.blur, s.dx, s.dy, s.colour[0], s.colour[1], s.colour[2],
                                 s.colour[3], source_over_written_out);
                const Rgba8Image out =
                    apply_drop_shadow(copy_of(image), s.blur, s.dx, s.dy, s.colour[0], s.colour[1],
                                      s.colour[2], s.colour[3]);
                ASSERT_EQ(out.pixels.size, expected.pixels.size);
                EXPECT_EQ(0,
                          std::memcmp(out.pixels.data(), expected.pixels.data(), out.pixels.size));
            }
        }
    }
}

// Without blur or offsets the shadow lies wholly under the image: opaque pixels come out as
// they went in, at any width and in any shadow colour.
TEST(DropShadowPaths, OpaquePixelsUnchangedWithoutBlurAtEveryWidth) {
    std::mt19937 rng(9);
    for (std::uint32_t width : {1u, 32766u, 32767u, 40000u, 65537u, 200000u, 1048577u}) {
        // Kind 1 makes about seven pixels in eight opaque, and those are the ones compared.
        const Rgba8Image image = test_image(width, 2, 1, rng);
        for (const auto& colour : std::vector<std::array<std::uint8_t, 4>>{
                 {30, 60, 90, 255}, {0, 0, 0, 255}, {255, 255, 255, 7}}) {
            const Rgba8Image out = apply_drop_shadow(copy_of(image), 0, 0, 0, colour[0], colour[1],
                                                     colour[2], colour[3]);
            // With the canvas exactly as large as the image, the same byte offset means the same
            // pixel in both.
            ASSERT_EQ(out.width, width);
            ASSERT_EQ(out.height, 2u);
            std::size_t opaque = 0;
            for (std::size_t i = 0; i < image.pixels.size; i += 4) {
                // The shadow shows through these pixels, so they may change.
                if (image.pixels.data()[i + 3] != 255) continue;
                ++opaque;
                ASSERT_EQ(0, std::memcmp(out.pixels.data() + i, image.pixels.data() + i, 4))
                    << width << " wide, colour " << int{colour[0]} << ", pixel " << i / 4;
            }
            // Guards against a test that compares nothing: size / 8 is half the pixel count. At
            // width 1 this means both of the two pixels must be opaque, which depends on the seed
            // and on the order of the draws.
            EXPECT_GT(opaque, image.pixels.size / 8);
        }
    }
}

TEST(DropShadowPaths, OverAlphaIsTheRasterisersSourceOver) {
    // Every source alpha and colour (premultiplied, so colour <= alpha) over every shadow
    // alpha b with colour 0: the rasteriser's colour must be the source colour, its alpha
    // over_alpha.
    PremulPixmap source = checked_pixmap(256, 256);
    // The row is the alpha and the column picks the colour, so one 256 by 256 pixmap holds all the
    // sources.
    for (int a = 0; a < 256; ++a) {
        for (int c = 0; c < 256; ++c) {
            std::uint8_t* p = source.pixels.data() + (a * 256 + c) * 4;
            // The remainder keeps the colour within 0 to a, and each row reaches all of these
            // values. For a = 100 and c = 150 it is 150 mod 101 = 49, which gives the channels 49,
            // 51 and 24, none above 100.
            const auto colour = static_cast<std::uint8_t>(c % (a + 1));
            p[0] = colour;
            p[1] = static_cast<std::uint8_t>(a - colour);
            p[2] = static_cast<std::uint8_t>(colour / 2);
            p[3] = static_cast<std::uint8_t>(a);
        }
    }
    for (int b = 0; b < 256; ++b) {
        PremulPixmap canvas = checked_pixmap(256, 256);
        // Only alpha is set; the colour bytes stay at the zero the pixmap starts with, as in a
        // black shadow.
        for (std::size_t i = 0; i < canvas.pixels.size; i += 4) {
            canvas.pixels.data()[i + 3] = static_cast<std::uint8_t>(b);
        }
        draw_source_over(canvas, 0, 0, source);
        for (int a = 0; a < 256; ++a) {
            // The result depends on the two alphas alone, so one value serves the whole row.
            const std::uint8_t expected_alpha =
                over_alpha(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
            for (int c = 0; c < 256; ++c) {
                const std::size_t at = static_cast<std::size_t>(a * 256 + c) * 4;
                const std::uint8_t* got = canvas.pixels.data() + at;
                const std::uint8_t* src = source.pixels.data() + at;
                ASSERT_EQ(got[3], expected_alpha) << "a " << a << " b " << b;
                // Source-over adds the canvas colour scaled by the source's transparency. That
                // colour is 0, so the source's three bytes must come through exactly, without any
                // rounding.
                ASSERT_EQ(0, std::memcmp(got, src, 3)) << "a " << a << " c " << c << " b " << b;
            }
        }
    }
}

}  // namespace
}  // namespace morvex
