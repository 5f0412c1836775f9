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
#include "test_support.hpp"

namespace morvex {
namespace {

using testing::box_blur_horizontal;
using testing::box_blur_vertical;

Rgba8Image copy_of(const Rgba8Image& image) {
    Rgba8Image copy = blank_image(image.width, image.height);
    if (image.pixels.size) std::memcpy(copy.pixels.data(), image.pixels.data(), image.pixels.size);
    return copy;
}

using Composite = void (*)(PremulPixmap&, std::int32_t, std::int32_t, const PremulPixmap&);

void source_over_written_out(PremulPixmap& target, std::int32_t x, std::int32_t y,
                             const PremulPixmap& source) {
    testing::source_over_by_hand(target, x, y, source);
}

// Every step as written: silhouette, tint, conversion, four passes, conversion, composite
// (with the rasteriser, or the blend written out), conversion.
Rgba8Image step_by_step(const Rgba8Image& image, float blur, float dx, float dy, std::uint8_t red,
                        std::uint8_t green, std::uint8_t blue, std::uint8_t alpha,
                        Composite source_over = draw_source_over) {
    const ShadowMargins m = shadow_margins(image.width, image.height, blur, dx, dy);
    PremulPixmap shadow = checked_pixmap(m.canvas_width, m.canvas_height);
    const PremulPixmap image_pixmap = image_to_pixmap(image);
    const SilhouettePosition at = silhouette_position(m, dx, dy);
    draw_source(shadow, at.x, at.y, image_pixmap);
    tint_shadow(shadow, red, green, blue, alpha);
    Rgba8Image blurred = pixmap_to_image(std::move(shadow));
    if (m.pad > 0) {
        const auto r = static_cast<std::int32_t>(m.pad);
        blurred = box_blur_horizontal(blurred, r);
        blurred = box_blur_vertical(blurred, r);
        blurred = box_blur_horizontal(blurred, r);
        blurred = box_blur_vertical(blurred, r);
    }
    const PremulPixmap blurred_pixmap = image_to_pixmap(blurred);
    PremulPixmap canvas = checked_pixmap(m.canvas_width, m.canvas_height);
    draw_source(canvas, 0, 0, blurred_pixmap);
    source_over(canvas, static_cast<std::int32_t>(m.left), static_cast<std::int32_t>(m.top),
                image_pixmap);
    return pixmap_to_image(std::move(canvas));
}

// Opaque screenshots with rounded, soft and transparent parts, or noise of every alpha.
Rgba8Image test_image(std::uint32_t w, std::uint32_t h, int kind, std::mt19937& rng) {
    Rgba8Image image = blank_image(w, h);
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
        std::uint8_t* p = image.pixels.data() + i * 4;
        for (int k = 0; k < 3; ++k) p[k] = rng() & 0xff;
        if (kind == 0) {
            p[3] = rng() & 0xff;
        } else {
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
    const std::vector<Case> cases = {
        {1, 1, 20, 0, 8},         {7, 5, 5.5f, 0, 0},    {40, 23, 20, 0, 8},
        {33, 17, 3, 10, 20},      {33, 17, 3, -10, -20}, {20, 12, 0.2f, 0.5f, -0.5f},
        {20, 12, 0, 3.9f, -2.9f}, {19, 31, 7, -1000, 0}, {19, 31, 7, kNaN, 2},
        {64, 9, 40, 5, 0},        {9, 64, 130, 0, 5},    {150, 40, 12, -3, 100},
        {18, 18, 2, 0, -17},      {300, 2, 1, 1, 1},
    };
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
                ASSERT_EQ(out.width, expected.width);
                ASSERT_EQ(out.height, expected.height);
                ASSERT_EQ(0, std::memcmp(out.pixels.data(), expected.pixels.data(),
                                         expected.pixels.size));
            }
        }
    }
}

TEST(DropShadowPaths, ColouredShadowEqualsTheSteps) {
    std::mt19937 rng(5);
    const Rgba8Image image = test_image(37, 21, 0, rng);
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
    for (std::uint32_t width : {32766u, 32767u, 40000u, 65537u, 200000u}) {
        for (int kind = 0; kind < 2; ++kind) {
            const Rgba8Image image = test_image(width, 2, kind, rng);
            for (const Shadow& s : shadows) {
                SCOPED_TRACE(std::to_string(width) + " wide, kind " + std::to_string(kind) +
                             ", blur " + std::to_string(s.blur) + ", colour " +
                             std::to_string(s.colour[0]) + "," + std::to_string(s.colour[3]));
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
        const Rgba8Image image = test_image(width, 2, 1, rng);
        for (const auto& colour : std::vector<std::array<std::uint8_t, 4>>{
                 {30, 60, 90, 255}, {0, 0, 0, 255}, {255, 255, 255, 7}}) {
            const Rgba8Image out = apply_drop_shadow(copy_of(image), 0, 0, 0, colour[0], colour[1],
                                                     colour[2], colour[3]);
            ASSERT_EQ(out.width, width);
            ASSERT_EQ(out.height, 2u);
            std::size_t opaque = 0;
            for (std::size_t i = 0; i < image.pixels.size; i += 4) {
                if (image.pixels.data()[i + 3] != 255) continue;
                ++opaque;
                ASSERT_EQ(0, std::memcmp(out.pixels.data() + i, image.pixels.data() + i, 4))
                    << width << " wide, colour " << int{colour[0]} << ", pixel " << i / 4;
            }
            EXPECT_GT(opaque, image.pixels.size / 8);
        }
    }
}

TEST(DropShadowPaths, OverAlphaIsTheRasterisersSourceOver) {
    // Every source alpha and colour (premultiplied, so colour <= alpha) over every shadow
    // alpha b with colour 0: the rasteriser's colour must be the source colour, its alpha
    // over_alpha.
    PremulPixmap source = checked_pixmap(256, 256);
    for (int a = 0; a < 256; ++a) {
        for (int c = 0; c < 256; ++c) {
            std::uint8_t* p = source.pixels.data() + (a * 256 + c) * 4;
            const auto colour = static_cast<std::uint8_t>(c % (a + 1));
            p[0] = colour;
            p[1] = static_cast<std::uint8_t>(a - colour);
            p[2] = static_cast<std::uint8_t>(colour / 2);
            p[3] = static_cast<std::uint8_t>(a);
        }
    }
    for (int b = 0; b < 256; ++b) {
        PremulPixmap canvas = checked_pixmap(256, 256);
        for (std::size_t i = 0; i < canvas.pixels.size; i += 4) {
            canvas.pixels.data()[i + 3] = static_cast<std::uint8_t>(b);
        }
        draw_source_over(canvas, 0, 0, source);
        for (int a = 0; a < 256; ++a) {
            const std::uint8_t expected_alpha =
                over_alpha(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
            for (int c = 0; c < 256; ++c) {
                const std::size_t at = static_cast<std::size_t>(a * 256 + c) * 4;
                const std::uint8_t* got = canvas.pixels.data() + at;
                const std::uint8_t* src = source.pixels.data() + at;
                ASSERT_EQ(got[3], expected_alpha) << "a " << a << " b " << b;
                ASSERT_EQ(0, std::memcmp(got, src, 3)) << "a " << a << " c " << c << " b " << b;
            }
        }
    }
}

}  // namespace
}  // namespace morvex
