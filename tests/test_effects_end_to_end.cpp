// The effects through the built tool: a PNG in, the PNG handed to a stand-in swappy out.
#include <gtest/gtest.h>

#include <cstring>

#include "test_support.hpp"

namespace morvex {
namespace {

using namespace morvex::testing;
using Pixel = std::vector<std::uint8_t>;

// Runs the tool on a 100 × 60 opaque image with a shadow of blur 5.5 thrown (10, 20), black,
// and with or without corners of radius 12; the settings come both from the file and the
// command line. Returns the image swappy received.
Rgba8Image shadowed(bool rounded) {
    TempDir dir;
    const auto home = dir.path / "home";
    const auto bin = dir.path / "bin";
    std::filesystem::create_directories(bin);
    install_swappy(bin, "save");
    write_config(home, config_json("auto", rounded, 12, true, 5.5f, 10, 20, "0, 0, 0, 255"));
    Rgba8Image input = blank_image(100, 60);
    for (std::size_t i = 0; i < input.pixels.size; i += 4) {
        const std::uint8_t p[4] = {30, 120, 200, 255};
        std::memcpy(input.pixels.data() + i, p, 4);
    }
    const auto image_path = dir.path / "shot.png";
    write_file(image_path, encode_png_bytes(input));

    RunOptions options;
    options.args = {"--image",
                    image_path.string(),
                    "--rounded_corners",
                    rounded ? "true" : "false",
                    "--corner_radius",
                    "12",
                    "--drop_shadow",
                    "true",
                    "--shadow_blur_radius",
                    "5.5",
                    "--shadow_offset_x",
                    "10",
                    "--shadow_offset_y",
                    "20",
                    "--shadow_color",
                    "0,0,0,255"};
    options.env = {"HOME=" + home.string(), "PATH=" + bin.string() + ":/usr/bin:/bin"};
    const RunResult result = run_morvex(options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    return decode_png_bytes(read_file(bin / "received.png"));
}

TEST(EffectsEndToEnd, ShadowedOutput) {
    const Rgba8Image out = shadowed(false);
    // pad 6: margins 6 left and top, 16 right, 26 bottom.
    ASSERT_EQ(out.width, 122u);
    ASSERT_EQ(out.height, 92u);
    EXPECT_EQ(pixel(out, 6, 6), (Pixel{30, 120, 200, 255}));
    EXPECT_EQ(pixel(out, 105, 65), (Pixel{30, 120, 200, 255}));
    EXPECT_EQ(pixel(out, 60, 70), (Pixel{0, 0, 0, 255}));  // solid shadow below the image
    EXPECT_EQ(pixel(out, 0, 91), (Pixel{0, 0, 0, 0}));
    EXPECT_EQ(pixel(out, 121, 0), (Pixel{0, 0, 0, 0}));
    EXPECT_EQ(pixel(out, 5, 5), (Pixel{0, 0, 0, 0}));
}

TEST(EffectsEndToEnd, ShadowFollowsTheRoundedOutline) {
    const Rgba8Image square = shadowed(false);
    const Rgba8Image rounded = shadowed(true);
    ASSERT_EQ(rounded.width, 122u);
    ASSERT_EQ(rounded.height, 92u);
    // The image's own corner is cut away, with nothing beneath it; its middle is untouched.
    EXPECT_EQ(pixel(rounded, 6, 6), (Pixel{0, 0, 0, 0}));
    EXPECT_EQ(pixel(rounded, 50, 30), (Pixel{30, 120, 200, 255}));
    // The silhouette spans [16, 116) × [26, 86). Along the middle of its bottom edge the
    // fringe is the same either way; at its corners the rounded shadow is fainter.
    for (std::uint32_t y = 80; y < 92; ++y) {
        EXPECT_EQ(pixel(rounded, 66, y), pixel(square, 66, y)) << "row " << y;
    }
    EXPECT_GT(pixel(rounded, 66, 86)[3], 0);
    EXPECT_LT(pixel(rounded, 66, 86)[3], 255);
    for (auto [x, y] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {114, 84}, {112, 82}, {17, 84}, {118, 88}}) {
        EXPECT_LT(pixel(rounded, x, y)[3], pixel(square, x, y)[3]) << x << "," << y;
    }
    EXPECT_EQ(pixel(rounded, 60, 70), (Pixel{0, 0, 0, 255}));
}

}  // namespace
}  // namespace morvex
