#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "effects/box_blur.hpp"
#include "effects/cpu_features.hpp"
#include "effects/plane_blur.hpp"
#include "test_support.hpp"

namespace morvex {
namespace {

using testing::box_blur_horizontal;
using testing::box_blur_vertical;

// An image whose alpha channel is the plane and whose colour bytes are noise, so that a pass
// that mixed channels would show.
Rgba8Image image_with_alpha(const std::vector<std::uint8_t>& plane, std::uint32_t w,
                            std::uint32_t h, std::mt19937& rng) {
    Rgba8Image image = blank_image(w, h);
    for (std::size_t i = 0; i < plane.size(); ++i) {
        for (int k = 0; k < 3; ++k) image.pixels.data()[i * 4 + k] = rng() & 0xff;
        image.pixels.data()[i * 4 + 3] = plane[i];
    }
    return image;
}

std::vector<std::uint8_t> alpha_of(const Rgba8Image& image) {
    std::vector<std::uint8_t> out(image.pixels.size / 4);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = image.pixels.data()[i * 4 + 3];
    return out;
}

// Planes of noise, of runs of 0 and 255 (the shape of a shadow's silhouette) and of one value.
std::vector<std::uint8_t> plane_of(int kind, std::size_t n, std::mt19937& rng) {
    std::vector<std::uint8_t> plane(n);
    std::uint8_t run_value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (kind == 0) {
            plane[i] = rng() & 0xff;
        } else if (kind == 1) {
            if (rng() % 7 == 0) run_value = run_value ? 0 : 255;
            plane[i] = run_value;
        } else {
            plane[i] = 255;
        }
    }
    return plane;
}

struct Shape {
    std::uint32_t w, h;
};

// Widths and heights around the vector widths (4, 16) and the column strips, lines shorter
// and longer than the window, and single rows and columns.
const std::vector<Shape> kShapes = {{1, 1},   {1, 37},   {37, 1},  {5, 3},  {16, 16},
                                    {17, 15}, {33, 9},   {64, 40}, {70, 3}, {3, 70},
                                    {130, 5}, {4099, 2}, {97, 33}, {2, 300}};
const std::vector<std::uint32_t> kRadii = {0, 1, 2, 3, 7, 15, 16, 20, 40, 64, 128, 129, 200, 1000};

// Each test runs with the vector width the processor allows and again with SSE2 alone.
class PlaneBlur : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { allow_wide_vectors(GetParam()); }
    void TearDown() override { allow_wide_vectors(true); }
};

INSTANTIATE_TEST_SUITE_P(Widths, PlaneBlur, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Wide" : "Narrow"; });

TEST_P(PlaneBlur, EqualsTheAlphaChannelOfTheFourChannelPasses) {
    std::mt19937 rng(7);
    for (const Shape& s : kShapes) {
        for (int kind = 0; kind < 3; ++kind) {
            const std::vector<std::uint8_t> plane = plane_of(kind, std::size_t{s.w} * s.h, rng);
            const Rgba8Image image = image_with_alpha(plane, s.w, s.h, rng);
            for (std::uint32_t r : kRadii) {
                SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " kind " +
                             std::to_string(kind) + " r " + std::to_string(r));
                ASSERT_TRUE(plane_blur_exact(s.w, r) && plane_blur_exact(s.h, r));
                std::vector<std::uint8_t> out(plane.size(), 0xcd);
                blur_plane_rows(plane.data(), out.data(), s.w, s.h, r);
                EXPECT_EQ(out, alpha_of(box_blur_horizontal(image, static_cast<std::int32_t>(r))));
                std::fill(out.begin(), out.end(), 0xcd);
                blur_plane_columns(plane.data(), out.data(), s.w, s.h, r);
                EXPECT_EQ(out, alpha_of(box_blur_vertical(image, static_cast<std::int32_t>(r))));
            }
        }
    }
}

TEST_P(PlaneBlur, LargestExactRadiusOnShortLines) {
    // Windows far wider than the lines: every position takes the edge terms of the closed form.
    std::mt19937 rng(11);
    const std::vector<std::uint8_t> plane = plane_of(0, 9 * 4, rng);
    const Rgba8Image image = image_with_alpha(plane, 9, 4, rng);
    for (std::uint32_t r : {65535u, 1000000u, 8421504u}) {
        std::vector<std::uint8_t> out(plane.size());
        blur_plane_rows(plane.data(), out.data(), 9, 4, r);
        EXPECT_EQ(out, alpha_of(box_blur_horizontal(image, static_cast<std::int32_t>(r)))) << r;
        blur_plane_columns(plane.data(), out.data(), 9, 4, r);
        EXPECT_EQ(out, alpha_of(box_blur_vertical(image, static_cast<std::int32_t>(r)))) << r;
    }
}

TEST(PlaneBlurLimits, ExactnessLimits) {
    EXPECT_TRUE(plane_blur_exact(1, 8421504));
    EXPECT_FALSE(plane_blur_exact(1, 8421505));
    EXPECT_TRUE(plane_blur_exact((std::uint64_t{1} << 31) - 20, 20));
    EXPECT_FALSE(plane_blur_exact((std::uint64_t{1} << 31) - 19, 20));
}

}  // namespace
}  // namespace morvex
