#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "front_end/png/png_output.hpp"
#include "test_support.hpp"

namespace morvex {
namespace {

Rgba8Image noisy_image(std::uint32_t w, std::uint32_t h, unsigned seed) {
    Rgba8Image image = blank_image(w, h);
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < image.pixels.size; ++i) {
        // Flat runs mixed with noise exercise every filter type.
        image.pixels.data()[i] = (i / 64) % 3 == 0 ? static_cast<std::uint8_t>(i / 4096)
                                                   : static_cast<std::uint8_t>(rng());
    }
    return image;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::uint32_t be32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(s[at + i]);
    return v;
}

std::uint32_t crc32(const std::string& s, std::size_t at, std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = at; i < at + n; ++i) {
        crc ^= static_cast<std::uint8_t>(s[i]);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

TEST(PngOutput, RoundTripsExactlyIncludingSemiTransparentPixels) {
    for (auto [w, h] : {std::pair{1u, 1u}, {3u, 7u}, {257u, 33u}, {64u, 1u}, {1u, 64u}}) {
        const Rgba8Image image = noisy_image(w, h, w * 31 + h);
        auto png = encode_png(image);
        ASSERT_TRUE(png.ok());
        const Rgba8Image back = testing::decode_png_bytes(as_text(png.value()));
        ASSERT_EQ(back.width, w);
        ASSERT_EQ(back.height, h);
        EXPECT_EQ(std::memcmp(back.pixels.data(), image.pixels.data(), image.pixels.size), 0)
            << w << "x" << h;
    }
}

TEST(PngOutput, StreamIsSignatureIhdrIdatIendWithValidCrcs) {
    auto png = encode_png(noisy_image(40, 30, 5));
    ASSERT_TRUE(png.ok());
    const std::string s = as_text(png.value());
    ASSERT_EQ(s.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::vector<std::string> types;
    for (std::size_t at = 8; at < s.size();) {
        const std::uint32_t length = be32(s, at);
        types.push_back(s.substr(at + 4, 4));
        EXPECT_EQ(be32(s, at + 8 + length), crc32(s, at + 4, length + 4)) << types.back();
        at += 12 + length;
    }
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types.front(), "IHDR");
    EXPECT_EQ(types.back(), "IEND");
    for (std::size_t i = 1; i + 1 < types.size(); ++i) EXPECT_EQ(types[i], "IDAT");
    // IHDR: size, bit depth 8, colour type 6, deflate, adaptive filtering, no interlace.
    EXPECT_EQ(be32(s, 8), 13u);
    EXPECT_EQ(be32(s, 16), 40u);
    EXPECT_EQ(be32(s, 20), 30u);
    EXPECT_EQ(s.substr(24, 5), std::string("\x08\x06\x00\x00\x00", 5));
}

TEST(PngOutput, RefusesEmptyImagesWidthFirst) {
    struct Case {
        std::uint32_t w, h;
        const char* message;
    };
    for (const Case& c :
         {Case{0, 5, "Zero width not allowed"}, Case{5, 0, "Zero height not allowed"},
          Case{0, 0, "Zero width not allowed"}}) {
        auto png = encode_png(Rgba8Image{c.w, c.h, {}});
        ASSERT_FALSE(png.ok());
        EXPECT_EQ(png.error().messages,
                  (std::vector<std::string>{"Failed to encode processed image as PNG", c.message}));
    }
}

}  // namespace
}  // namespace morvex
