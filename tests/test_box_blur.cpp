#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "effects/box_blur.hpp"
#include "effects/window_sums.hpp"
#include "test_support.hpp"

namespace morvex {
namespace {

using testing::box_blur_horizontal;
using testing::box_blur_vertical;

// A w × h image whose pixels all carry `values` in the given channel order along rows.
Rgba8Image row_image(const std::vector<std::array<std::uint8_t, 4>>& row) {
    Rgba8Image image = blank_image(static_cast<std::uint32_t>(row.size()), 1);
    for (std::size_t i = 0; i < row.size(); ++i)
        std::memcpy(image.pixels.data() + i * 4, row[i].data(), 4);
    return image;
}

// Pixel (x, y) moves to column y of row x, so the output's row length is image.height. The index
// is widened to size_t before the multiplication, which keeps it from being computed in 32 bits.
Rgba8Image transposed(const Rgba8Image& image) {
    Rgba8Image out = blank_image(image.height, image.width);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            std::memcpy(out.pixels.data() + (std::size_t{x} * image.height + y) * 4,
                        image.pixels.data() + (std::size_t{y} * image.width + x) * 4, 4);
        }
    }
    return out;
}

Rgba8Image random_image(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Rgba8Image image = blank_image(w, h);
    for (std::size_t i = 0; i < image.pixels.size; ++i) image.pixels.data()[i] = rng() & 0xff;
    return image;
}

// Dimensions are compared as well as bytes, because a 5 x 0 and a 0 x 5 image both hold zero
// bytes. The empty case skips memcmp, whose pointers must be valid even for a length of zero.
bool same_pixels(const Rgba8Image& a, const Rgba8Image& b) {
    return a.width == b.width && a.height == b.height && a.pixels.size == b.pixels.size &&
           (a.pixels.size == 0 ||
            std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size) == 0);
}

// The filter rule step by step: a starting sum pixel by pixel, then a saturating removal and a
// wrapping addition per position. Rows only.
Rgba8Image reference_horizontal(const Rgba8Image& source, std::int32_t r) {
    Rgba8Image out = blank_image(source.width, source.height);
    // Needs a width of at least 1: for an empty row `last` would be -1 and std::clamp would get a
    // lower bound above its upper one.
    const std::int64_t last = std::int64_t{source.width} - 1;
    auto clamp = [&](std::int64_t i) { return std::clamp<std::int64_t>(i, 0, last); };
    for (std::uint32_t y = 0; y < source.height; ++y) {
        const std::uint8_t* in = source.pixels.data() + std::size_t{y} * source.width * 4;
        std::uint8_t* o = out.pixels.data() + std::size_t{y} * source.width * 4;
        std::uint32_t s[4] = {0, 0, 0, 0};
        // The sum for x = 0, where an edge pixel counts once for each position clamped to it. For
        // the row 10, 0, 200, 100, 7 and r = 1 it is 10 + 10 + 0 = 20, and 20 / 3 gives 6.
        for (std::int64_t i = -r; i <= r; ++i) {
            for (int j = 0; j < 4; ++j) s[j] += in[clamp(i) * 4 + j];
        }
        const std::uint32_t d = 2 * static_cast<std::uint32_t>(r) + 1;
        for (std::int64_t x = 0; x <= last; ++x) {
            for (int j = 0; j < 4; ++j) o[x * 4 + j] = static_cast<std::uint8_t>(s[j] / d);
            // `a` leaves the window and `b` enters it for the next x. In the same row the sum
            // becomes 20 - 10 + 200 = 210, giving 70, then 210 - 10 + 100 = 300, giving 100. While
            // no sum has wrapped, the leaving pixel is part of the sum and the stop at zero has no
            // effect.
            const std::int64_t a = clamp(x - r), b = clamp(x + r + 1);
            for (int j = 0; j < 4; ++j) {
                s[j] = (s[j] < in[a * 4 + j] ? 0 : s[j] - in[a * 4 + j]) + in[b * 4 + j];
            }
        }
    }
    return out;
}

std::vector<std::uint8_t> red_channel(const Rgba8Image& image) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < image.pixels.size; i += 4) out.push_back(image.pixels.data()[i]);
    return out;
}

TEST(BoxBlur, WorkedExamplesAlongRowsAndColumns) {
    struct Case {
        std::int32_t r;
        std::vector<std::uint8_t> expected;
    };
    // With r = 7 the window of 15 is wider than the row: at x = 0 it reads the first pixel eight
    // times and the last one four times, so 80 + 0 + 200 + 100 + 28 = 408, and 408 / 15 gives 27.
    const std::vector<Case> cases = {
        {0, {10, 0, 200, 100, 7}},
        {1, {6, 70, 100, 102, 38}},
        {2, {46, 64, 63, 62, 64}},
        {7, {27, 27, 26, 26, 26}},
    };
    const Rgba8Image line = row_image(
        {{10, 10, 10, 10}, {0, 0, 0, 0}, {200, 200, 200, 200}, {100, 100, 100, 100}, {7, 7, 7, 7}});
    for (const Case& c : cases) {
        SCOPED_TRACE("r=" + std::to_string(c.r));
        const Rgba8Image h = box_blur_horizontal(line, c.r);
        EXPECT_EQ(red_channel(h), c.expected);
        for (std::size_t i = 0; i < h.pixels.size; ++i) {
            ASSERT_EQ(h.pixels.data()[i], c.expected[i / 4]) << "all channels alike";
        }
        const Rgba8Image v = box_blur_vertical(transposed(line), c.r);
        EXPECT_EQ(v.width, 1u);
        EXPECT_EQ(red_channel(v), c.expected);
    }
}

TEST(BoxBlur, ChannelsAreIndependent) {
    // Red and alpha of the soft-edge row; green and blue carry other values.
    const Rgba8Image row = row_image(
        {{0, 9, 1, 0}, {0, 9, 1, 0}, {200, 9, 1, 255}, {200, 9, 1, 255}, {200, 9, 1, 255}});
    const Rgba8Image out = box_blur_horizontal(row, 1);
    // Alpha does not weight the colours: red at the second pixel is (0 + 0 + 200) / 3 = 66, and
    // alpha there is 255 / 3 = 85.
    const std::vector<std::array<std::uint8_t, 4>> expected = {
        {0, 9, 1, 0}, {66, 9, 1, 85}, {133, 9, 1, 170}, {200, 9, 1, 255}, {200, 9, 1, 255}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(std::memcmp(out.pixels.data() + i * 4, expected[i].data(), 4), 0) << i;
    }
}

TEST(BoxBlur, UniformZeroAndSinglePixelLinesStayForEveryExactRadius) {
    // 8421504 is the largest radius with exact sums: the window is 2 * 8421504 + 1 = 16843009
    // pixels, and 255 times that is 4294967295, the greatest 32-bit unsigned value. Up to it, a
    // line of one value c sums to c * (2r + 1), which divides back to c.
    const std::vector<std::int32_t> radii = {0, 1, 2, 5, 31, 1000, 65535, 4194303, 8421504};
    Rgba8Image uniform = blank_image(37, 5);
    for (std::size_t i = 0; i < uniform.pixels.size; i += 4) {
        const std::uint8_t p[4] = {255, 17, 200, 255};
        std::memcpy(uniform.pixels.data() + i, p, 4);
    }
    const Rgba8Image zero = blank_image(9, 4);
    const Rgba8Image single = row_image({{255, 254, 1, 128}});
    for (std::int32_t r : radii) {
        SCOPED_TRACE("r=" + std::to_string(r));
        EXPECT_TRUE(same_pixels(box_blur_horizontal(uniform, r), uniform));
        EXPECT_TRUE(same_pixels(box_blur_vertical(uniform, r), uniform));
        EXPECT_TRUE(same_pixels(box_blur_horizontal(zero, r), zero));
        EXPECT_TRUE(same_pixels(box_blur_vertical(zero, r), zero));
        EXPECT_TRUE(same_pixels(box_blur_horizontal(single, r), single));
        EXPECT_TRUE(same_pixels(box_blur_vertical(single, r), single));
    }
}

TEST(BoxBlur, MatchesTheStepByStepRule) {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {
        {1, 3}, {2, 2}, {5, 4}, {17, 9}, {64, 3}};
    for (const auto& [w, h] : sizes) {
        const Rgba8Image image = random_image(w, h, w * 31 + h);
        for (std::int32_t r : {0, 1, 2, 3, 4, 8, 16, 63, 100}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " r=" + std::to_string(r));
            EXPECT_TRUE(same_pixels(box_blur_horizontal(image, r), reference_horizontal(image, r)));
        }
    }
}

TEST(BoxBlur, VerticalPassIsTheTransposedTwin) {
    // Widths beyond one strip of columns, and radii beyond the line length.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {
        {1, 1}, {1, 7}, {7, 1}, {13, 29}, {1030, 6}, {2049, 3}, {300, 40}};
    for (const auto& [w, h] : sizes) {
        const Rgba8Image image = random_image(w, h, w ^ (h << 8));
        for (std::int32_t r : {0, 1, 2, 5, 39, 1500}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " r=" + std::to_string(r));
            const Rgba8Image twin = transposed(box_blur_horizontal(transposed(image), r));
            EXPECT_TRUE(same_pixels(box_blur_vertical(image, r), twin));
        }
    }
}

TEST(BoxBlur, ImagesWithoutPixels) {
    const Rgba8Image wide = blank_image(5, 0);
    const Rgba8Image tall = blank_image(0, 5);
    const Rgba8Image h = box_blur_horizontal(wide, 3);
    const Rgba8Image v = box_blur_vertical(tall, 3);
    EXPECT_EQ(h.width, 5u);
    EXPECT_EQ(h.height, 0u);
    EXPECT_EQ(v.width, 0u);
    EXPECT_EQ(v.height, 5u);
    EXPECT_EQ(h.pixels.size + v.pixels.size, 0u);
}

TEST(BoxBlur, HugeRadiiDoNotFail) {
    // Beyond the exact range the sums wrap; the passes still write every pixel of their size.
    const Rgba8Image image = random_image(6, 5, 7);
    // Even at INT32_MAX the window length 2r + 1 = 4294967295 fits in 32 bits, but 255 times the
    // length does not. The averages have no expected values here, so the two passes are held to
    // each other.
    for (std::int32_t r : {8421505, 1 << 30, INT32_MAX}) {
        const Rgba8Image h = box_blur_horizontal(image, r);
        const Rgba8Image v = box_blur_vertical(image, r);
        EXPECT_EQ(h.pixels.size, image.pixels.size);
        EXPECT_TRUE(same_pixels(v, transposed(box_blur_horizontal(transposed(image), r))));
    }
}

TEST(BoxBlur, BeyondTheExactRadiusTheRuleStillHolds) {
    struct Case {
        std::int32_t r;
        std::vector<std::uint8_t> line;
        std::vector<std::uint8_t> expected;
    };
    const std::vector<Case> cases = {
        // (r + 1) * 255 = 2^32 - 1: the starting sum wraps to 100 and the first removal of 255
        // saturates at 0, so the line stays 0 (a wrapping removal would give 127 from x = 1).
        {16843008, {255, 50, 30, 21, 0}, {0, 0, 0, 0, 0}},
        // d = 2^32 - 1 and a starting sum of exactly d: every entering position x + r + 1 wraps
        // to 0, so pixel 0 enters as pixel 0 leaves and the sum stays (clamped positions would
        // enter pixel 2 and give 1, 0, 0).
        {INT32_MAX, {1, 5, 3}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("r=" + std::to_string(c.r));
        std::vector<std::array<std::uint8_t, 4>> pixels;
        for (std::uint8_t v : c.line) pixels.push_back({v, v, v, v});
        const Rgba8Image line = row_image(pixels);
        const Rgba8Image h = box_blur_horizontal(line, c.r);
        EXPECT_EQ(red_channel(h), c.expected);
        EXPECT_EQ(red_channel(box_blur_vertical(transposed(line), c.r)), c.expected);
    }
}

// The divider must give floor(s / d) for every sum up to 255 * d.
TEST(WindowDivider, ExactForEverySumOfSmallRadii) {
    for (std::uint32_t r = 0; r <= 1500; ++r) {
        const std::uint32_t d = 2 * r + 1;
        const WindowDivider divider = make_window_divider(d);
        ASSERT_TRUE(divider.by_reciprocal) << "r=" << r;
        // Half a billion sums in all: the true quotient is counted up as the sums go, and each
        // is a plain comparison, an assertion only for a wrong one.
        std::uint32_t quotient = 0, next_multiple = d;
        for (std::uint32_t s = 0; s <= 255 * d; ++s) {
            if (s == next_multiple) {
                ++quotient;
                next_multiple += d;
            }
            if (divide_sum(divider, s) != quotient) {
                FAIL() << "r=" << r << " s=" << s << ": " << divide_sum(divider, s);
            }
        }
    }
}

// The divider checks its reciprocal itself and falls back to a division where it fails; the
// reciprocal must still serve the radii a blur of ordinary images uses.
TEST(WindowDivider, ReciprocalServesLargeRadii) {
    EXPECT_TRUE(make_window_divider(2 * 100000 + 1).by_reciprocal);
    EXPECT_TRUE(make_window_divider(2 * 4000000 + 1).by_reciprocal);
}

}  // namespace
}  // namespace morvex
