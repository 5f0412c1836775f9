/*
 * Checks the corner cut from its numbers to its pixels: the radius actually used, the outline
 * built from it, the limits reported in words and the finished image. An image goes through
 * image_to_pixmap, loses coverage where the outline leaves it out, and comes back through
 * pixmap_to_image. That trip can shift the colour of translucent pixels by rounding, so the
 * expected images make it too or are opaque. The images are built by fixed rules, so a failure
 * repeats exactly, and a test that needs its input again hands apply_rounded_corners a copy.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "effects/pixel_conversions.hpp"
#include "effects/rasteriser.hpp"
#include "effects/rounded_corners.hpp"
#include "test_support.hpp"

namespace morvex {
namespace {

using testing::coverage_at;

// Infinity and NaN are legal radii here: corner_radius_used turns both into half the shorter side,
// while minus infinity stays as it is and forms no outline.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

Rgba8Image filled(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> p) {
    Rgba8Image image = blank_image(w, h);
    for (std::size_t i = 0; i < image.pixels.size; i += 4)
        std::memcpy(image.pixels.data() + i, p.data(), 4);
    return image;
}

// Bytes that differ from pixel to pixel, alpha included: pixel 0 is 0, 37, 74, 111 and pixel 1 is
// 159, 196, 233, 14. A pixel that is moved or blended wrongly therefore shows, and the low alphas
// bring out the rounding of the conversions.
Rgba8Image patterned(std::uint32_t w, std::uint32_t h) {
    Rgba8Image image = blank_image(w, h);
    for (std::size_t i = 0; i < image.pixels.size; ++i) {
        image.pixels.data()[i] = static_cast<std::uint8_t>((i * 37 + i / 4 * 11) % 256);
    }
    return image;
}

Rgba8Image copy_of(const Rgba8Image& image) {
    Rgba8Image copy = blank_image(image.width, image.height);
    // memcpy wants valid pointers even for a length of zero, so an image without pixels skips the
    // call.
    if (image.pixels.size) std::memcpy(copy.pixels.data(), image.pixels.data(), image.pixels.size);
    return copy;
}

// The sizes are compared first, and a mismatch ends the test there, so memcmp never reads beyond
// the smaller of two images.
bool same_pixels(const Rgba8Image& a, const Rgba8Image& b) {
    return a.width == b.width && a.height == b.height &&
           std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size) == 0;
}

std::uint8_t alpha_at(const Rgba8Image& image, std::uint32_t x, std::uint32_t y) {
    // y is widened before the multiplication, so the row offset is not worked out in 32 bits. In
    // an image 10 wide, pixel (9, 1) has its alpha at byte (1 * 10 + 9) * 4 + 3 = 79.
    return image.pixels.data()[(std::size_t{y} * image.width + x) * 4 + 3];
}

// The cut done the plain way: the whole outline filled into one mask of the image's size,
// destination-in over the whole pixmap.
Rgba8Image full_mask_cut(const Rgba8Image& image, float radius) {
    const std::uint32_t w = image.width, h = image.height;
    // The radius must be one that forms an outline, because the result is used without a test.
    // Both sides of the image must also fit one coverage tile, as the mask below is filled in a
    // single call.
    const auto outline = rounded_rect_path(w, h, corner_radius_used(w, h, radius));
    PremulPixmap pixmap = image_to_pixmap(image);
    const CoverageTile mask = fill_coverage(*outline, 0, 0, image.width, image.height);
    mask_with_coverage(pixmap, 0, 0, mask);
    return pixmap_to_image(std::move(pixmap));
}

// Both conversions and nothing else.
Rgba8Image converted(const Rgba8Image& image) {
    return pixmap_to_image(image_to_pixmap(image));
}

// The radius used is the smallest of the radius asked for, half the width and half the height,
// with NaN counting as no request at all. For 10 by 6 a radius of 4 becomes 3, and for 7 by 9 a
// radius of 100 becomes 3.5. There is no lower bound, so -2 and minus infinity pass through
// unchanged.
TEST(CornerRadius, RuleForEveryKindOfValue) {
    struct Case {
        std::uint32_t w, h;
        float radius, used;
    };
    const std::vector<Case> cases = {
        {10, 6, 4, 3},      {10, 6, 2.5f, 2.5f}, {10, 6, kNaN, 3},      {10, 6, kInf, 3},
        {10, 6, -2, -2},    {10, 6, 0, 0},       {10, 6, -kInf, -kInf}, {7, 9, 100, 3.5f},
        {1, 1, 0.5f, 0.5f}, {1, 1, 7, 0.5f},     {6, 10, 4, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(corner_radius_used(c.w, c.h, c.radius), c.used)
            << c.w << "x" << c.h << " radius " << c.radius;
    }
    // EXPECT_EQ holds 0.0 and -0.0 to be equal, so the table cannot tell them apart. The sign
    // survives this step, and the outline has to drop it later.
    EXPECT_TRUE(std::signbit(corner_radius_used(10, 6, -0.0f)));
}

// Turns a compact list into path steps. A quad_to gives its control point first and its end
// second, so {10, 0, 10, 3} means control (10, 0) and end (10, 3).
std::vector<PathStep> expected_steps(std::vector<std::pair<PathVerb, std::vector<double>>> list) {
    std::vector<PathStep> steps;
    for (auto& [verb, v] : list) {
        if (verb == PathVerb::quad_to) {
            steps.push_back({verb, {v[0], v[1]}, {v[2], v[3]}});
        } else if (verb == PathVerb::close) {
            // A close carries no numbers, so it needs a branch of its own: v is empty here and
            // v[0] would read outside it.
            steps.push_back({verb, {}, {}});
        } else {
            steps.push_back({verb, {}, {v[0], v[1]}});
        }
    }
    return steps;
}

// Coordinates are compared exactly, not within a tolerance. A failed ASSERT leaves this helper but
// not the calling test, which goes on with its next check.
void expect_path(const OutlinePath& path, const std::vector<PathStep>& expected) {
    // The loop indexes both lists by the expected length, so unequal lengths have to stop here.
    ASSERT_EQ(path.steps.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        EXPECT_EQ(path.steps[i].verb, expected[i].verb);
        if (expected[i].verb == PathVerb::close) continue;
        EXPECT_EQ(path.steps[i].end.x, expected[i].end.x);
        EXPECT_EQ(path.steps[i].end.y, expected[i].end.y);
        // -0.0 equals 0.0 in the comparisons above, so a sign left over from a radius of -0.0 is
        // caught only by this line.
        EXPECT_FALSE(std::signbit(path.steps[i].end.x) || std::signbit(path.steps[i].end.y))
            << "no negative zero";
        if (expected[i].verb == PathVerb::quad_to) {
            EXPECT_EQ(path.steps[i].control.x, expected[i].control.x);
            EXPECT_EQ(path.steps[i].control.y, expected[i].control.y);
        }
    }
}

TEST(RoundedRectPath, OutlineSteps) {
    using V = PathVerb;
    // The outline starts at (r, 0), follows the top edge to (W - r, 0) and goes round by the
    // right, bottom and left. Here the radius is half the height, so the two upright lines have no
    // length: the step to (10, 3) ends where the curve before it ended. They stay in the list all
    // the same, which keeps the step count at ten.
    const auto rounded = rounded_rect_path(10, 6, 3);
    ASSERT_TRUE(rounded);
    expect_path(*rounded, expected_steps({{V::move_to, {3, 0}},
                                          {V::line_to, {7, 0}},
                                          {V::quad_to, {10, 0, 10, 3}},
                                          {V::line_to, {10, 3}},
                                          {V::quad_to, {10, 6, 7, 6}},
                                          {V::line_to, {3, 6}},
                                          {V::quad_to, {0, 6, 0, 3}},
                                          {V::line_to, {0, 3}},
                                          {V::quad_to, {0, 0, 3, 0}},
                                          {V::close, {}}}));
    // With no radius each curve shrinks to a point on its corner, and the steps keep their number
    // and order.
    const auto zero = rounded_rect_path(10, 6, -0.0f);
    ASSERT_TRUE(zero);
    expect_path(*zero, expected_steps({{V::move_to, {0, 0}},
                                       {V::line_to, {10, 0}},
                                       {V::quad_to, {10, 0, 10, 0}},
                                       {V::line_to, {10, 6}},
                                       {V::quad_to, {10, 6, 10, 6}},
                                       {V::line_to, {0, 6}},
                                       {V::quad_to, {0, 6, 0, 6}},
                                       {V::line_to, {0, 0}},
                                       {V::quad_to, {0, 0, 0, 0}},
                                       {V::close, {}}}));
    // A negative radius goes into the same formulas: W - r is 10 + 2 = 12 and H - r is 6 + 2 = 8,
    // so the ends lie outside the image, as in (12, 0) and (10, -2).
    const auto negative = rounded_rect_path(10, 6, -2);
    ASSERT_TRUE(negative);
    ASSERT_EQ(negative->steps.size(), 10u);
    const std::vector<std::pair<float, float>> ends = {{-2, 0}, {12, 0}, {10, -2}, {10, 8}, {12, 6},
                                                       {-2, 6}, {0, 8},  {0, -2},  {-2, 0}};
    // Nine ends for ten steps: the tenth is the close, which has no point to compare.
    for (std::size_t i = 0; i < ends.size(); ++i) {
        EXPECT_EQ(negative->steps[i].end.x, ends[i].first) << i;
        EXPECT_EQ(negative->steps[i].end.y, ends[i].second) << i;
    }
}

// The outline's straight edges lie on the image's edges and its corner points sit at the
// corners, however long the image. Up to 2^24 pixels a side the points are the single-precision
// ones they have always been.
TEST(RoundedRectPath, ExactEdgesOnSidesOfEveryLength) {
    using V = PathVerb;
    // 16777217 is 2^24 + 1, the first whole number a float cannot hold. The height of 2 limits the
    // radius to 1, so W - r is 16777216 while the right edge must stay at 16777217. A width
    // rounded to a float would pull that edge in by a whole pixel.
    const auto long_one = rounded_rect_path(16777217, 2, corner_radius_used(16777217, 2, 12));
    ASSERT_TRUE(long_one);
    expect_path(*long_one, expected_steps({{V::move_to, {1, 0}},
                                           {V::line_to, {16777216, 0}},
                                           {V::quad_to, {16777217, 0, 16777217, 1}},
                                           {V::line_to, {16777217, 1}},
                                           {V::quad_to, {16777217, 2, 16777216, 2}},
                                           {V::line_to, {1, 2}},
                                           {V::quad_to, {0, 2, 0, 1}},
                                           {V::line_to, {0, 1}},
                                           {V::quad_to, {0, 0, 1, 0}},
                                           {V::close, {}}}));
    // The largest width, and a half-size radius that no float holds.
    const auto widest = rounded_rect_path(536870911, 1, 0.5);
    ASSERT_TRUE(widest);
    EXPECT_EQ(widest->steps[1].end.x, 536870910.5);
    EXPECT_EQ(widest->steps[2].control.x, 536870911.0);
    // Half of 16777219 is 8388609.5, which needs 25 significant bits where a float has 24. The
    // second call swaps the sides and asks with NaN, so the same value must come from either side
    // and from either special radius.
    EXPECT_EQ(corner_radius_used(33554433, 16777219, kInf), 8388609.5);
    EXPECT_EQ(corner_radius_used(16777219, 33554433, kNaN), 8388609.5);
    const auto tall = rounded_rect_path(33554433, 16777219, 8388609.5);
    ASSERT_TRUE(tall);
    // 33554433 - 8388609.5 = 25165823.5, and on the other axis 16777219 - 8388609.5 is the radius
    // itself.
    EXPECT_EQ(tall->steps[1].end.x, 25165823.5);
    EXPECT_EQ(tall->steps[3].end.y, 8388609.5);

    // Sides up to 2^24: W - r and H - r as single-precision differences, rounding included.
    struct Case {
        std::uint32_t w, h;
        float radius;
    };
    // The differences are rounded here on purpose. Near 10000000 floats are 1 apart, so 10000000 -
    // 0.3 comes out as 10000000 again. With sides of 16777216 and 16777215 the radius is
    // 8388607.5, and W - r, exactly 8388608.5, rounds to the even 8388608.
    for (const Case& c : std::vector<Case>{
             {10000000, 3, 0.3f}, {16777216, 16777215, kInf}, {16777216, 7, 2.7f}, {9, 5, 1.1f}}) {
        const auto path = rounded_rect_path(c.w, c.h, corner_radius_used(c.w, c.h, c.radius));
        ASSERT_TRUE(path);
        // The radius rule repeated in single precision. fmin returns the other operand when one is
        // NaN, and infinity loses to either half side.
        const float r = std::fmin(std::fmin(c.radius, c.w * 0.5f), c.h * 0.5f);
        const float wr = static_cast<float>(c.w) - r, hr = static_cast<float>(c.h) - r;
        EXPECT_EQ(path->steps[0].end.x, r);
        EXPECT_EQ(path->steps[1].end.x, wr) << c.w << "x" << c.h;
        EXPECT_EQ(path->steps[3].end.y, hr) << c.w << "x" << c.h;
        EXPECT_EQ(path->steps[4].end.x, wr) << c.w << "x" << c.h;
        EXPECT_EQ(path->steps[6].end.y, hr) << c.w << "x" << c.h;
    }
}

// The bound lies at minus half the largest float and is itself refused, while the next float
// towards zero still forms an outline. The two checks on either side of it pin the comparison to
// one float step.
TEST(RoundedRectPath, FinishingRefusedFarBelowZero) {
    const float half_max = std::numeric_limits<float>::max() / 2;  // 1.7014117e38
    EXPECT_FALSE(rounded_rect_path(10, 6, -kInf));
    EXPECT_FALSE(rounded_rect_path(10, 6, -half_max));
    EXPECT_FALSE(rounded_rect_path(10, 6, -3e38f));
    EXPECT_TRUE(rounded_rect_path(10, 6, std::nextafter(-half_max, 0.0f)));
    EXPECT_TRUE(rounded_rect_path(10, 6, -1e30f));
}

// rounded_corners_limit answers with nothing when the cut can be made and with a sentence when it
// cannot. The widths 536870911 and 536870912 stand on either side of the width limit, and
// -1.7014117e38 is the refused bound of the test above. Plus infinity and NaN meet no limit, as
// they become half the shorter side.
TEST(RoundedCornersLimit, Messages) {
    struct Case {
        std::uint32_t w, h;
        float radius;
        const char* message;  // nullptr: no limit reached
    };
    const std::vector<Case> cases = {
        {10, 6, 4, nullptr},
        {10, 6, kNaN, nullptr},
        {10, 6, kInf, nullptr},
        {10, 6, -1e30f, nullptr},
        {536870911, 1, 12, nullptr},
        {0, 5, 4, "image of 0 \u00d7 5 pixels has no pixels"},
        {5, 0, 4, "image of 5 \u00d7 0 pixels has no pixels"},
        {536870912, 1, 4, "image of 536870912 \u00d7 1 pixels is wider than 536870911 pixels"},
        {10, 6, -kInf, "corner radius -inf is too far below zero to form an outline"},
        {10, 6, -1.7014117e38f,
         "corner radius -1.7014117e+38 is too far below zero to form an outline"},
    };
    for (const Case& c : cases) {
        const auto why = rounded_corners_limit(c.w, c.h, c.radius);
        if (c.message == nullptr) {
            // The streamed part is evaluated only when the check fails, which is when a message
            // exists, so the dereference never meets an empty value.
            EXPECT_FALSE(why) << *why;
        } else {
            // A missing message turns into "(none)", so the test fails with readable text instead
            // of reading an empty optional.
            EXPECT_EQ(why.value_or("(none)"), c.message);
        }
    }
}

// A radius of 4 on a height of 6 is used as 3, so the curves of the upper and lower corners meet
// at half height. That is why the outer columns are crossed in all six rows, but the top and
// bottom rows only in three pixels at each end.
TEST(RoundedCorners, TenBySixCrossesTwentyPixels) {
    const Rgba8Image image = filled(10, 6, {40, 90, 200, 255});
    const Rgba8Image out = apply_rounded_corners(copy_of(image), 4);
    ASSERT_EQ(out.width, 10u);
    ASSERT_EQ(out.height, 6u);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> crossed;
    for (std::uint32_t y = 0; y < 6; ++y) {
        for (std::uint32_t x = 0; x < 10; ++x) {
            const std::uint8_t a = alpha_at(out, x, y);
            // Pixels are collected row by row from the left. The expected list has to keep that
            // order, because the vectors are compared element by element.
            if (a != 255) crossed.emplace_back(x, y);
            // Colour keeps its value, but for the conversions' rounding, wherever coverage
            // is left.
            if (a != 0) {
                // A premultiplied colour is off by up to half a step, and dividing by the alpha
                // enlarges that to about 127.5 / a. At alpha 32 the tolerance is 1 + 4 = 5, at 255
                // about 1.5.
                EXPECT_NEAR(out.pixels.data()[(y * 10 + x) * 4], 40, 1 + 128.0 / a)
                    << x << "," << y;
            }
        }
    }
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
        {0, 0}, {1, 0}, {2, 0}, {7, 0}, {8, 0}, {9, 0}, {0, 1}, {9, 1}, {0, 2}, {9, 2},
        {0, 3}, {9, 3}, {0, 4}, {9, 4}, {0, 5}, {1, 5}, {2, 5}, {7, 5}, {8, 5}, {9, 5}};
    EXPECT_EQ(crossed, expected);
    // About an eighth of (0, 0), three quarters of (1, 0) and (0, 1), nearly all of (2, 0).
    EXPECT_NEAR(alpha_at(out, 0, 0), 255 / 8.0, 6);
    EXPECT_NEAR(alpha_at(out, 1, 0), 255 * 0.75, 10);
    EXPECT_NEAR(alpha_at(out, 0, 1), 255 * 0.75, 10);
    EXPECT_GT(alpha_at(out, 2, 0), 235);
    EXPECT_GT(alpha_at(out, 0, 2), 235);
    // The four corners mirror each other.
    for (const auto& [x, y] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {0, 0}, {1, 0}, {2, 0}, {0, 1}, {0, 2}}) {
        // One level of difference is allowed, since the mirrored curves need not round alike.
        EXPECT_NEAR(alpha_at(out, 9 - x, y), alpha_at(out, x, y), 1);
        EXPECT_NEAR(alpha_at(out, x, 5 - y), alpha_at(out, x, y), 1);
        EXPECT_NEAR(alpha_at(out, 9 - x, 5 - y), alpha_at(out, x, y), 1);
    }
}

// Each curve cuts r * r / 6 from its corner. With r = 0.5 that makes 4 * 0.25 / 6 = 1/6 of the
// pixel, which leaves 5/6 and an alpha of about 212.5.
TEST(RoundedCorners, OnePixelKeepsFiveSixths) {
    const Rgba8Image out = apply_rounded_corners(filled(1, 1, {255, 0, 0, 255}), 0.5f);
    EXPECT_NEAR(alpha_at(out, 0, 0), 255.0 * 5 / 6, 3);
    // Premultiplied full red equals the alpha, so dividing by the alpha gives exactly 255 again.
    EXPECT_EQ(out.pixels.data()[0], 255);
    const Rgba8Image bigger = apply_rounded_corners(filled(1, 1, {255, 0, 0, 255}), 30);
    EXPECT_TRUE(same_pixels(out, bigger));
}

// At zero the outline is the image's rectangle, and below zero it still covers each pixel in full.
// The result is compared with the converted image, not with the input, because the pattern is
// translucent and the conversions alone change it.
TEST(RoundedCorners, RadiiThatLeaveEveryPixelWhole) {
    const Rgba8Image image = patterned(23, 17);
    const Rgba8Image expected = converted(image);
    for (float radius : {0.0f, -0.0f, -2.0f, -1e30f, std::nextafter(-1.7014117e38f, 0.0f)}) {
        EXPECT_TRUE(same_pixels(apply_rounded_corners(copy_of(image), radius), expected))
            << "radius " << radius;
    }
    // 200 at alpha 128 is stored as 200 * 128 / 255 = 100.4, so 100, and returns as 100 * 255 /
    // 128 = 199.2, so 199. By the same steps 100 and 50 come back unchanged.
    Rgba8Image one = filled(1, 1, {200, 100, 50, 128});
    const Rgba8Image out = apply_rounded_corners(std::move(one), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(out.pixels.data(), out.pixels.data() + 4),
              (std::vector<std::uint8_t>{199, 100, 50, 128}));
}

TEST(RoundedCorners, NaNAndInfinityUseTheHalfSize) {
    const Rgba8Image image = patterned(10, 6);
    const Rgba8Image at_three = apply_rounded_corners(copy_of(image), 3);
    EXPECT_TRUE(same_pixels(apply_rounded_corners(copy_of(image), kNaN), at_three));
    EXPECT_TRUE(same_pixels(apply_rounded_corners(copy_of(image), kInf), at_three));
    EXPECT_TRUE(same_pixels(apply_rounded_corners(copy_of(image), 4), at_three));
}

TEST(RoundedCorners, CornerSquaresEqualTheFullMask) {
    struct Case {
        std::uint32_t w, h;
        float radius;
    };
    // Overlapping squares, fractional radii, and squares of several tiles.
    const std::vector<Case> cases = {{10, 6, 4},        {7, 9, 100},     {1, 1, 0.5f},
                                     {40, 40, 20.3f},   {33, 80, 16.5f}, {5, 300, 2.2f},
                                     {1100, 1300, 600}, {3000, 1500, 17}};
    // A new case must keep both sides within kCoverageTileLimit, because full_mask_cut covers the
    // image with one tile. The radii are limited as usual: 600 on a width of 1100 is used as 550.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " radius " +
                     std::to_string(c.radius));
        const Rgba8Image image = patterned(c.w, c.h);
        EXPECT_TRUE(same_pixels(apply_rounded_corners(copy_of(image), c.radius),
                                full_mask_cut(image, c.radius)));
    }
}

TEST(RoundedCorners, PanoramaWiderThanOneSurface) {
    // Each end of a 40000 × 3 image is cut as the ends of a narrow image of the same height.
    const Rgba8Image wide = apply_rounded_corners(filled(40000, 3, {10, 20, 30, 255}), 100);
    // The height of 3 limits the radius to 1.5 in both images, so their ends have the same shape
    // and the three outer columns hold the whole curve.
    const Rgba8Image narrow = apply_rounded_corners(filled(10, 3, {10, 20, 30, 255}), 100);
    ASSERT_EQ(wide.width, 40000u);
    EXPECT_LT(alpha_at(wide, 0, 0), 255);
    for (std::uint32_t y = 0; y < 3; ++y) {
        for (std::uint32_t x = 0; x < 3; ++x) {
            EXPECT_EQ(alpha_at(wide, x, y), alpha_at(narrow, x, y));
            EXPECT_EQ(alpha_at(wide, 39999 - x, y), alpha_at(narrow, 9 - x, y));
        }
        // ASSERT rather than EXPECT, so a wrong middle stops at its first pixel instead of
        // reporting tens of thousands.
        for (std::uint32_t x = 3; x < 39997; ++x)
            ASSERT_EQ(alpha_at(wide, x, y), alpha_at(wide, 3, y));
    }
}

// The variable counts as set whatever its value, so "0" or an empty value also skips the largest
// image.
bool under_sanitizer() {
    return std::getenv("MORVEX_UNDER_SANITIZER") != nullptr;
}

// A long image of `breadth` pixels across is cut at each end as a 64-pixel one of the same
// breadth, and every pixel more than four from an end comes out as it went in. `wide`: the
// length runs along x.
void expect_ends_of_a_short_image(std::uint32_t length, std::uint32_t breadth, bool wide) {
    SCOPED_TRACE((wide ? "wide, " : "tall, ") + std::to_string(length) + " by " +
                 std::to_string(breadth));
    // Opaque, so the conversions give these bytes back and the middle can be compared with them
    // directly.
    const std::array<std::uint8_t, 4> colour = {10, 20, 30, 255};
    constexpr std::uint32_t kShort = 64;
    auto cut = [&](std::uint32_t along) {
        return apply_rounded_corners(
            wide ? filled(along, breadth, colour) : filled(breadth, along, colour), 12);
    };
    const Rgba8Image image = cut(length);
    const Rgba8Image short_one = cut(kShort);
    auto pixel = [wide](const Rgba8Image& im, std::uint64_t along, std::uint64_t across) {
        const std::uint64_t x = wide ? along : across, y = wide ? across : along;
        return im.pixels.data() + (y * im.width + x) * 4;
    };
    ASSERT_EQ(wide ? image.width : image.height, length);
    // Without this check the comparison would also pass if neither image were cut.
    EXPECT_LT(pixel(short_one, kShort - 1, 0)[3], 255) << "the short image's corner is cut";
    std::uint64_t wrong = 0;
    for (std::uint64_t along = 0; along < length; ++along) {
        for (std::uint64_t across = 0; across < breadth; ++across) {
            const std::uint8_t* got = pixel(image, along, across);
            // The far end is matched by its distance from the end: in a length of 16777217 the
            // last pixel has length - along = 1 and is compared with pixel 63 of the short image.
            const std::uint8_t* expected = along < 4 ? pixel(short_one, along, across)
                                           : along >= length - 4
                                               ? pixel(short_one, kShort - (length - along), across)
                                               : colour.data();
            // wrong goes up at each mismatch, but only the first four are described, so a long
            // image that is wrong throughout does not flood the output.
            if (std::memcmp(got, expected, 4) != 0 && wrong++ < 4) {
                ADD_FAILURE() << "pixel " << along << " along, " << across << " across: alpha "
                              << int{got[3]} << ", expected " << int{expected[3]};
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
}

// Beyond 2^24 pixels a float no longer holds every length: the last column or row is still
// inside the outline and the far corners are still rounded.
TEST(RoundedCorners, ImagesLongerThanAFloatHoldsExactly) {
    // The lengths start at 2^24, which a float still holds. As a float, 16777217 would become
    // 16777216 and 16777219 would become 16777220, so the edge would err once inwards and once
    // outwards. The last call runs the length down the image, to try rows as well as columns.
    expect_ends_of_a_short_image(16777216, 2, true);
    expect_ends_of_a_short_image(16777217, 2, true);
    expect_ends_of_a_short_image(16777219, 2, true);
    expect_ends_of_a_short_image(20000001, 3, true);
    expect_ends_of_a_short_image(33554431, 1, true);
    expect_ends_of_a_short_image(16777217, 2, false);
}

TEST(RoundedCorners, WidestImage) {
    // The far corner's tile is filled as a short image's, without the 2 GiB image.
    constexpr std::uint32_t kWidest = kPixmapWidthLimit - 1;
    const auto outline = rounded_rect_path(kWidest, 1, corner_radius_used(kWidest, 1, 12));
    const auto short_outline = rounded_rect_path(64, 1, corner_radius_used(64, 1, 12));
    ASSERT_TRUE(outline && short_outline);
    // The height of 1 gives a radius of 0.5, so only the last column (x = 0) is cut and the one
    // before it must be whole, 255.
    for (std::uint32_t x : {0u, 1u}) {
        const CoverageTile far = fill_coverage(*outline, std::int64_t{kWidest} - 1 - x, 0, 1, 1);
        const CoverageTile near = fill_coverage(*short_outline, 63 - x, 0, 1, 1);
        EXPECT_EQ(coverage_at(far, 0, 0), coverage_at(near, 0, 0)) << x;
        EXPECT_EQ(coverage_at(far, 0, 0), x == 0 ? coverage_at(near, 0, 0) : 255);
    }
    // The skip comes after the tile checks, so those still run under the sanitizer. The image
    // itself takes 536870911 * 4 bytes, four short of 2 GiB.
    if (under_sanitizer()) {
        GTEST_SKIP() << "a 2 GiB image under the sanitizer's shadow memory and slowdown";
    }
    expect_ends_of_a_short_image(kWidest, 1, true);
}

}  // namespace
}  // namespace morvex
