/*
 * Checks the drop shadow from its arithmetic up to finished images, comparing exact values rather
 * than tolerances in most places. The margins fix the canvas size and, together with the offsets,
 * the place where the silhouette lands, and the whole-image tests build on the same numbers as the
 * margin table. Blur 5.5 with offsets 10 and 20, for example, gives a 122 × 82 canvas in both, so
 * a change to the margin rule shows up twice. Expected pixels include the losses of premultiplying
 * and converting back, so a change of rounding there fails too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "effects/drop_shadow.hpp"
#include "effects/pixel_conversions.hpp"

namespace morvex {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using Pixel = std::vector<std::uint8_t>;

Rgba8Image filled(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> p) {
    Rgba8Image image = blank_image(w, h);
    for (std::size_t i = 0; i < image.pixels.size; i += 4) {
        std::memcpy(image.pixels.data() + i, p.data(), 4);
    }
    return image;
}

// The size_t cast widens the row product before it can wrap at 32 bits. The pixel is returned as a
// vector so that a failed comparison prints its four values. The caller keeps x and y inside the
// image.
Pixel at(const Rgba8Image& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
    return Pixel(p, p + 4);
}

TEST(ShadowMargins, WorkedExampleAndEdgeCases) {
    struct Case {
        float blur, dx, dy;
        std::uint32_t pad, left, top, right, bottom, canvas_width, canvas_height;
        // Signed, unlike the margins, because a silhouette may start left of or above the canvas.
        std::int32_t sx, sy;
    };
    // All on a 100 × 50 image.
    const std::vector<Case> cases = {
        {5.5f, 0, 0, 6, 6, 6, 6, 6, 112, 62, 6, 6},
        {5.5f, 10, 20, 6, 6, 6, 16, 26, 122, 82, 16, 26},
        {5.5f, -10, -20, 6, 0, 0, 6, 6, 106, 56, -10, -20},
        {5.5f, 0.5f, -0.5f, 6, 6, 6, 6, 6, 112, 62, 6, 5},
        {5.5f, -3, 0, 6, 3, 6, 6, 6, 109, 62, 0, 6},
        {0, -0.5f, 0.5f, 0, 0, 0, 0, 0, 100, 50, 0, 0},
        {5.5f, kNaN, 0, 6, 6, 6, 6, 6, 112, 62, 0, 6},
        {5.5f, -1000, 0, 6, 0, 6, 6, 6, 106, 62, -1000, 6},
        {5.5f, -kInf, 0, 6, 0, 6, 6, 6, 106, 62, INT32_MIN, 6},
        {0.2f, 0, 0, 1, 1, 1, 1, 1, 102, 52, 1, 1},
        {5.0f, 0, 0, 5, 5, 5, 5, 5, 110, 60, 5, 5},
        {-0.5f, 0, 0, 0, 0, 0, 0, 0, 100, 50, 0, 0},
        {-3, 0, 0, 0, 0, 0, 0, 0, 100, 50, 0, 0},
        {kNaN, 0, 0, 0, 0, 0, 0, 0, 100, 50, 0, 0},
        {0, 3.9f, -2.9f, 0, 0, 0, 3, 0, 103, 50, 3, -2},
        {kInf, 0, 0, 4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u,
         // the sums wrap; the limit check reports them
         98, 48, INT32_MAX, INT32_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("blur " + std::to_string(c.blur) + " offsets " + std::to_string(c.dx) + ", " +
                     std::to_string(c.dy));
        const ShadowMargins m = shadow_margins(100, 50, c.blur, c.dx, c.dy);
        EXPECT_EQ(m.pad, c.pad);
        EXPECT_EQ(m.left, c.left);
        EXPECT_EQ(m.top, c.top);
        EXPECT_EQ(m.right, c.right);
        EXPECT_EQ(m.bottom, c.bottom);
        EXPECT_EQ(m.canvas_width, c.canvas_width);
        EXPECT_EQ(m.canvas_height, c.canvas_height);
        // Takes the margins just computed, so a wrong left or top also shows up here as a shifted
        // silhouette.
        const SilhouettePosition s = silhouette_position(m, c.dx, c.dy);
        EXPECT_EQ(s.x, c.sx);
        EXPECT_EQ(s.y, c.sy);
    }
}

TEST(ShadowMargins, SaturatingConversions) {
    // Casting an out-of-range or NaN float to an integer is undefined in C++, so the conversion
    // must settle these inputs itself: NaN becomes 0 and the rest clamp. 4294967040 is the largest
    // float below 2^32 and must pass unchanged, while the next float, 2^32 itself, clamps.
    const std::vector<std::pair<float, std::uint32_t>> unsigned_cases = {
        {kNaN, 0},
        {-kInf, 0},
        {-1, 0},
        {-0.0f, 0},
        {0.99f, 0},
        {1.5f, 1},
        {4294967040.0f, 4294967040u},
        {4294967296.0f, 4294967295u},
        {kInf, 4294967295u}};
    for (const auto& [in, out] : unsigned_cases) EXPECT_EQ(saturating_u32(in), out) << in;
    // Fractions go towards zero, so -1.5 gives -1 and not -2. 2147483520 is the largest float
    // below 2^31, and -2147483904 is the first one below INT32_MIN.
    const std::vector<std::pair<float, std::int32_t>> signed_cases = {{kNaN, 0},
                                                                      {-0.5f, 0},
                                                                      {-1.5f, -1},
                                                                      {2147483520.0f, 2147483520},
                                                                      {2147483648.0f, INT32_MAX},
                                                                      {kInf, INT32_MAX},
                                                                      {-2147483648.0f, INT32_MIN},
                                                                      {-2147483904.0f, INT32_MIN},
                                                                      {-kInf, INT32_MIN}};
    for (const auto& [in, out] : signed_cases) EXPECT_EQ(saturating_i32(in), out) << in;
}

TEST(TintShadow, RecoloursByAlpha) {
    struct Case {
        Pixel before;
        std::array<std::uint8_t, 4> colour;  // red, green, blue, opacity
        Pixel after;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0, 128}, {255, 0, 0, 255}, {128, 0, 0, 128}},
        {{7, 7, 7, 255}, {12, 200, 99, 255}, {12, 200, 99, 255}},
        {{0, 0, 0, 0}, {255, 255, 255, 255}, {0, 0, 0, 0}},
        {{5, 6, 7, 100}, {0, 0, 0, 255}, {0, 0, 0, 100}},
        // The fourth value of the colour scales the silhouette's alpha first.
        {{255, 255, 255, 255}, {255, 100, 0, 128}, {128, 50, 0, 128}},
        {{0, 0, 0, 200}, {255, 255, 255, 128}, {100, 100, 100, 100}},
        {{0, 0, 0, 1}, {255, 255, 255, 128}, {0, 0, 0, 0}},
        {{0, 0, 0, 255}, {255, 255, 255, 0}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        PremulPixmap pixmap = *create_pixmap(1, 1);
        std::memcpy(pixmap.pixels.data(), c.before.data(), 4);
        // Works in place and reads only the alpha of the old pixel; its colour is discarded. Both
        // divisions by 255 truncate: alpha 200 at opacity 128 becomes 25600 / 255 = 100, and alpha
        // 1 becomes 128 / 255 = 0, which clears the pixel.
        tint_shadow(pixmap, c.colour[0], c.colour[1], c.colour[2], c.colour[3]);
        EXPECT_EQ(Pixel(pixmap.pixels.data(), pixmap.pixels.data() + 4), c.after);
    }
    // Every alpha: the colour premultiplied by the scaled alpha, never above it.
    PremulPixmap all = *create_pixmap(256, 1);
    // One pixel for each alpha. The colour bytes need no setup because the tint overwrites them.
    for (int a = 0; a < 256; ++a) all.pixels.data()[a * 4 + 3] = a;
    tint_shadow(all, 200, 255, 3, 77);
    for (int a = 0; a < 256; ++a) {
        const std::uint8_t* p = all.pixels.data() + a * 4;
        const std::uint8_t scaled = a * 77 / 255;
        EXPECT_EQ(p[3], scaled);
        // Must use the alpha that is already scaled and truncated. For a = 255, scaled is 77 and
        // red is 15400 / 255 = 60.
        EXPECT_EQ(p[0], 200 * scaled / 255);
        EXPECT_EQ(p[1], scaled);
        EXPECT_EQ(p[2], 3 * scaled / 255);
    }
}

TEST(DropShadowLimit, Messages) {
    struct Case {
        std::uint32_t w, h;
        float blur, dx, dy;
        const char* message;  // nullptr: within the limits
    };
    // The rows also pin which check reports first. An infinite blur is stopped by its margin,
    // before any canvas size is formed. Sums are reported unwrapped: dx 1e10 saturates to
    // 4294967295, and the pad of 6 makes 4294967301. A row of 536870911 pixels takes 2147483644
    // bytes, just within int32. The 100000 × 2748000 image fits in 2^40 bytes by itself, and only
    // the 2000 pixel margins push its canvas over, so the message names the canvas; at 3000000
    // rows the image is already too big and is named instead.
    const std::vector<Case> cases = {
        {100, 50, 5.5f, 10, 20, nullptr},
        {100, 50, kNaN, kNaN, -kInf, nullptr},
        {100, 50, 8421504, 0, 0,
         "canvas of 16843108 \u00d7 16843058 pixels needs more than 1099511627776 bytes"},
        {1, 1, 80000, 0, 0, nullptr},
        {0, 5, 5, 0, 0, "image of 0 \u00d7 5 pixels has no pixels"},
        {536870912, 1, 0, 0, 0,
         "image of 536870912 \u00d7 1 pixels is wider than 536870911 pixels"},
        {100, 50, 8421505, 0, 0,
         "blur radius 8421505 needs a margin of 8421505 pixels, more than 8421504"},
        {100, 50, kInf, 0, 0,
         "blur radius inf needs a margin of 4294967295 pixels, more than 8421504"},
        {100, 50, 5.5f, 1e10f, 0, "right margin of 4294967301 pixels is beyond 4294967295"},
        {100, 50, 5.5f, 0, kInf, "bottom margin of 4294967301 pixels is beyond 4294967295"},
        {1000, 50, 0, 4294967040.0f, 0,
         "canvas of 4294968040 \u00d7 50 pixels is beyond 4294967295 pixels a side"},
        {100, 50, 5.5f, 2147483648.0f, 0,
         "canvas of 2147483760 \u00d7 62 pixels is wider than 536870911 pixels"},
        {100, 50, 0, 536870912.0f, 0,
         "canvas of 536871012 \u00d7 50 pixels is wider than 536870911 pixels"},
        {100, 50, 0, 0, 2147483648.0f,
         "canvas of 100 \u00d7 2147483698 pixels is taller than 2147483647 pixels"},
        {100000, 2748000, 2000, 0, 0,
         "canvas of 104000 \u00d7 2752000 pixels needs more than 1099511627776 bytes"},
        {100000, 3000000, 0, 0, 0,
         "image of 100000 \u00d7 3000000 pixels needs more than 1099511627776 bytes"},
    };
    for (const Case& c : cases) {
        const auto why = drop_shadow_limit(c.w, c.h, c.blur, c.dx, c.dy);
        if (c.message == nullptr) {
            EXPECT_FALSE(why) << *why;
        } else {
            // value_or turns an absent message into a readable mismatch instead of reading an
            // empty optional.
            EXPECT_EQ(why.value_or("(none)"), c.message);
        }
    }
}

TEST(DropShadow, OpaqueImageOverAnOffsetShadow) {
    const Rgba8Image out =
        apply_drop_shadow(filled(100, 50, {30, 120, 200, 255}), 5.5f, 10, 20, 0, 0, 0, 255);
    ASSERT_EQ(out.width, 122u);
    ASSERT_EQ(out.height, 82u);
    // The image sits at (6, 6), unchanged.
    for (std::uint32_t y = 6; y < 56; ++y) {
        for (std::uint32_t x = 6; x < 106; ++x) {
            ASSERT_EQ(at(out, x, y), (Pixel{30, 120, 200, 255})) << x << "," << y;
        }
    }
    // The silhouette covers [16, 116) × [26, 76); the passes spread it by up to 12 pixels.
    // Far enough inside it the shadow is solid; outside its reach the canvas is clear.
    EXPECT_EQ(at(out, 60, 60), (Pixel{0, 0, 0, 255}));
    // The last solid row: 63 + 12 = 75 is still a silhouette row. The image ends at row 55, so
    // nothing covers the shadow here.
    EXPECT_EQ(at(out, 40, 63), (Pixel{0, 0, 0, 255}));
    // Just out of reach on the left, as 3 + 12 = 15 and the silhouette starts at 16. The next
    // point is the same case from above, with 13 + 12 = 25 against 26.
    EXPECT_EQ(at(out, 3, 81), (Pixel{0, 0, 0, 0}));
    EXPECT_EQ(at(out, 121, 13), (Pixel{0, 0, 0, 0}));
    EXPECT_EQ(at(out, 0, 0), (Pixel{0, 0, 0, 0}));
    // The fringe fades outward, the same on each side of the shadow's middle.
    std::uint8_t previous = 255;
    // Column 66 is far from the left and right edges, so only the vertical fade shows. The walk
    // starts below the image, whose opaque pixels would hide the shadow.
    for (std::uint32_t y = 60; y < 82; ++y) {
        const std::uint8_t alpha = at(out, 66, y)[3];
        EXPECT_LE(alpha, previous) << "row " << y;
        previous = alpha;
    }
    // Row 76 is the first one past the silhouette, so it must be partly covered: neither clear nor
    // solid.
    EXPECT_GT(at(out, 66, 76)[3], 0);
    EXPECT_LT(at(out, 66, 76)[3], 255);
}

TEST(DropShadow, ShadowColourAndOpacity) {
    // Deep inside the shadow the colour comes through exactly, at the opacity the fourth
    // value gives.
    const std::vector<std::pair<std::array<std::uint8_t, 4>, Pixel>> cases = {
        {{255, 0, 0, 255}, {255, 0, 0, 255}},
        {{255, 0, 0, 128}, {255, 0, 0, 128}},
        // 25 under alpha 128 premultiplies to 12, which comes back as 24.
        {{100, 50, 25, 128}, {100, 50, 24, 128}},
        {{0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    // The tint truncates, but converting back can recover the value: 100 under alpha 128
    // premultiplies to 50, and 50 * 255 / 128 = 99.6 comes back as 100.
    for (const auto& [colour, expected] : cases) {
        const Rgba8Image out = apply_drop_shadow(filled(100, 50, {1, 2, 3, 255}), 5.5f, 10, 20,
                                                 colour[0], colour[1], colour[2], colour[3]);
        EXPECT_EQ(at(out, 60, 60), expected);
        // A point under the opaque image, where the shadow must not show whatever its colour.
        EXPECT_EQ(at(out, 50, 30), (Pixel{1, 2, 3, 255}));
    }
}

TEST(DropShadow, NoBlurKeepsTheSize) {
    // pad 0: no pass runs. Opaque and transparent pixels come out as the conversions leave
    // them; a semi-transparent one gets the silhouette beneath it.
    Rgba8Image image = blank_image(3, 1);
    const std::uint8_t pixels[12] = {10, 20, 30, 255, 9, 9, 9, 0, 200, 100, 50, 128};
    std::memcpy(image.pixels.data(), pixels, 12);
    // A negative or NaN blur must behave exactly like 0.
    for (float blur : {0.0f, -4.0f, kNaN}) {
        Rgba8Image copy = blank_image(3, 1);
        std::memcpy(copy.pixels.data(), pixels, 12);
        const Rgba8Image out = apply_drop_shadow(std::move(copy), blur, 0, 0, 0, 0, 0, 255);
        ASSERT_EQ(out.width, 3u);
        ASSERT_EQ(out.height, 1u);
        EXPECT_EQ(at(out, 0, 0), (Pixel{10, 20, 30, 255}));
        // Premultiplying by alpha 0 wipes the stored 9s, and the silhouette is empty here as well.
        EXPECT_EQ(at(out, 1, 0), (Pixel{0, 0, 0, 0}));
        const Pixel mixed = at(out, 2, 0);
        // The shadow beneath has alpha 128 too, so the result is 128 + 128 * 127 / 255 = 191.75,
        // stored as 192. Red 200 premultiplies to 100, black adds nothing, and 100 * 255 / 192 =
        // 132.8 gives 133.
        EXPECT_EQ(mixed, (Pixel{133, 66, 33, 192}));
    }
}

TEST(DropShadow, SilhouetteWhollyOutsideTheCanvas) {
    Rgba8Image image = blank_image(100, 50);
    // The step of 7 gives varied bytes, and the alphas run through 1, 5, 9 up to 253, so the
    // pixels are semi-transparent and would show any stray shadow beneath them.
    for (std::size_t i = 0; i < image.pixels.size; ++i) image.pixels.data()[i] = (i * 7) % 256;
    // Must be computed before the image is moved away below. The round trip applies the conversion
    // losses that the real output also has.
    const Rgba8Image expected = pixmap_to_image(image_to_pixmap(image));
    const Rgba8Image out = apply_drop_shadow(std::move(image), 5.5f, -1000, 0, 0, 0, 0, 255);
    ASSERT_EQ(out.width, 106u);
    ASSERT_EQ(out.height, 62u);
    for (std::uint32_t y = 0; y < 62; ++y) {
        for (std::uint32_t x = 0; x < 106; ++x) {
            // With dx -1000 the left margin is 0 while the top keeps its pad of 6, so the image
            // starts at (0, 6).
            const bool inside = x < 100 && y >= 6 && y < 56;
            ASSERT_EQ(at(out, x, y), inside ? at(expected, x, y - 6) : (Pixel{0, 0, 0, 0}))
                << x << "," << y;
        }
    }
}

TEST(DropShadow, SmallestBlurHasMarginOne) {
    const Rgba8Image out =
        apply_drop_shadow(filled(4, 3, {0, 0, 255, 255}), 0.2f, 0, 0, 0, 0, 0, 255);
    ASSERT_EQ(out.width, 6u);
    ASSERT_EQ(out.height, 5u);
    EXPECT_EQ(at(out, 1, 1), (Pixel{0, 0, 255, 255}));
    // The corner of the margin: 4 of the 9 pixels of the first window, then 4 of 9 again.
    const std::uint8_t corner = at(out, 0, 0)[3];
    EXPECT_GT(corner, 0);
    // Pixel (0, 2) lies beside the middle row of the image, so its windows take in more of the
    // silhouette than those at the corner.
    EXPECT_LT(corner, at(out, 0, 2)[3]);
}

}  // namespace
}  // namespace morvex
