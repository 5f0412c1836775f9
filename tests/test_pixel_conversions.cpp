/*
 * Checks the conversions between straight and premultiplied RGBA, first on single channel values
 * and then on whole images. Premultiplying cuts c * a / 255 down to an integer; demultiplying
 * rounds c * 255 / a to nearest, holds it to 255 and gives 0 under alpha 0. The scalar tests cover
 * all pairs of colour and alpha, and the image tests take the scalar functions as their reference,
 * so a change to the rounding must be settled in the scalar tests first. The last test covers the
 * sizes a pixmap may have.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "effects/pixel_conversions.hpp"
#include "effects/premul_pixmap.hpp"

namespace morvex {
namespace {

using Pixel = std::vector<std::uint8_t>;

// Pixel i goes to byte i * 4. Each Pixel must hold at least four bytes and there must be no more
// than width * height of them, as neither is checked here.
Rgba8Image image_of(std::uint32_t width, std::uint32_t height, const std::vector<Pixel>& pixels) {
    Rgba8Image image = blank_image(width, height);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        std::memcpy(image.pixels.data() + i * 4, pixels[i].data(), 4);
    }
    return image;
}

// Stores the bytes as given, so colour may exceed alpha, which premultiplying cannot produce. The
// size must be one create_pixmap accepts, since its result is dereferenced at once.
PremulPixmap pixmap_of(std::uint32_t width, std::uint32_t height,
                       const std::vector<Pixel>& pixels) {
    PremulPixmap pixmap = *create_pixmap(width, height);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        std::memcpy(pixmap.pixels.data() + i * 4, pixels[i].data(), 4);
    }
    return pixmap;
}

Pixel pixel_at(const ByteBuffer& bytes, std::size_t i) {
    return Pixel(bytes.data() + i * 4, bytes.data() + i * 4 + 4);
}

std::uint8_t round_trip(std::uint8_t c, std::uint8_t a) {
    return demultiply_channel(premultiply_channel(c, a), a);
}

TEST(PremultiplyRule, EqualsIntegerQuotientAndDiffersFromDoubleInTwelveCases) {
    int double_differences = 0;
    for (int a = 0; a < 256; ++a) {
        for (int c = 0; c < 256; ++c) {
            const std::uint8_t got = premultiply_channel(c, a);
            ASSERT_EQ(got, c * a / 255) << "c=" << c << " a=" << a;
            ASSERT_LE(got, a);
            // Here a / 255 is rounded before the multiplication, so the product can land just
            // under a whole number and lose one when truncated. For c = 85, a = 147 the exact
            // result is 12495 / 255 = 49, but this way gives 48.
            const double in_double = static_cast<double>(c) * (static_cast<double>(a) / 255.0);
            if (static_cast<int>(in_double) != got) ++double_differences;
        }
    }
    EXPECT_EQ(double_differences, 12);
    EXPECT_EQ(premultiply_channel(85, 147), 49);
    EXPECT_EQ(static_cast<int>(85.0 * (147.0 / 255.0)), 48);
}

TEST(DemultiplyRule, HalfwayCasesFollowSinglePrecision) {
    int halfway = 0, up = 0, down = 0;
    for (int a = 1; a < 256; ++a) {
        for (int c = 0; c < 256; ++c) {
            const int got = demultiply_channel(c, a);
            // The quotient would exceed 255 here and is clamped. Alpha 0 is left out of the loop
            // because the checks below divide by a.
            if (c > a) {
                ASSERT_EQ(got, 255) << "c=" << c << " a=" << a;
                continue;
            }
            const int twice = 2 * c * 255;  // 2 * c * 255 / a, kept exact
            // The exact quotient ends in one half when 510 * c / a is an odd whole number: c = 9,
            // a = 10 gives 459, that is 229.5. The single-precision quotient may fall on either
            // side, so both neighbours are accepted and the totals below fix how many go each way.
            if (twice % a == 0 && (twice / a) % 2 == 1) {
                ++halfway;
                const int lower = twice / a / 2;
                if (got == lower + 1) {
                    ++up;
                } else if (got == lower) {
                    ++down;
                } else {
                    ADD_FAILURE() << "c=" << c << " a=" << a << " gave " << got;
                }
            } else {
                // Adding a before dividing by 2 * a rounds to nearest: c = 63, a = 128 is 125.508,
                // and (32130 + 128) / 256 gives 126.
                ASSERT_EQ(got, (2 * c * 255 + a) / (2 * a)) << "c=" << c << " a=" << a;
            }
        }
    }
    EXPECT_EQ(halfway, 615);
    EXPECT_EQ(up, 489);
    EXPECT_EQ(down, 126);
    EXPECT_EQ(demultiply_channel(1, 2), 127);
    EXPECT_EQ(demultiply_channel(9, 10), 229);
    EXPECT_EQ(demultiply_channel(3, 18), 42);
    for (int c = 0; c < 256; ++c) EXPECT_EQ(demultiply_channel(c, 0), 0);
}

TEST(ConversionPair, RoundTripOverAllCombinations) {
    int changed = 0, largest_drop = 0;
    for (int a = 0; a < 256; ++a) {
        for (int c = 0; c < 256; ++c) {
            const int back = round_trip(c, a);
            ASSERT_LE(back, c) << "c=" << c << " a=" << a;
            if (a == 255) {
                ASSERT_EQ(back, c);
            }
            if (a == 0) {
                ASSERT_EQ(back, 0);
            }
            if (a >= 1 && a <= 254) {
                if (back != c) ++changed;
                largest_drop = std::max(largest_drop, c - back);
            }
        }
    }
    EXPECT_EQ(changed, 47781);
    EXPECT_EQ(largest_drop, 254);
    // The largest drop: 254 * 1 / 255 truncates to 0, which leaves nothing to scale back.
    EXPECT_EQ(round_trip(254, 1), 0);
    EXPECT_EQ(round_trip(128, 128), 127);
    EXPECT_EQ(round_trip(127, 128), 126);
    EXPECT_EQ(round_trip(126, 128), 126);
}

TEST(ConversionPair, TellingValues) {
    // f is a / 255 in single precision, product is c * f, premultiplied is product truncated,
    // quotient is premultiplied / f, and back is quotient rounded to nearest. With the middle
    // steps written down, a failure shows which one moved.
    struct Row {
        int c, a;
        float f, product;
        int premultiplied;
        float quotient;
        int back;
    };
    const std::vector<Row> rows = {
        {255, 128, 0.501960814f, 128.0f, 128, 254.999985f, 255},
        {128, 128, 0.501960814f, 64.2509842f, 64, 127.499992f, 127},
        {127, 128, 0.501960814f, 63.7490234f, 63, 125.507805f, 126},
        {1, 1, 0.00392156886f, 0.00392156886f, 0, 0.0f, 0},
        {255, 1, 0.00392156886f, 1.0f, 1, 254.999985f, 255},
        {254, 1, 0.00392156886f, 0.996078491f, 0, 0.0f, 0},
        {200, 3, 0.0117647061f, 2.35294127f, 2, 170.0f, 170},
        {100, 254, 0.996078432f, 99.6078415f, 99, 99.3897629f, 99},
        {37, 200, 0.784313738f, 29.0196075f, 29, 36.9749985f, 37},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("c=" + std::to_string(row.c) + " a=" + std::to_string(row.a));
        const float f = static_cast<float>(row.a) / 255.0f;
        // The floats are compared exactly, without a tolerance: the quotient 127.499992 must stay
        // under 127.5 for 64 at alpha 128 to come back as 127.
        EXPECT_EQ(f, row.f);
        EXPECT_EQ(static_cast<float>(row.c) * f, row.product);
        EXPECT_EQ(premultiply_channel(row.c, row.a), row.premultiplied);
        EXPECT_EQ(static_cast<float>(row.premultiplied) / f, row.quotient);
        EXPECT_EQ(round_trip(row.c, row.a), row.back);
    }
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(premultiply_channel(c, 255), c);
        EXPECT_EQ(demultiply_channel(c, 255), c);
        EXPECT_EQ(premultiply_channel(c, 0), 0);
    }
}

TEST(ImageConversions, AllCombinationsThroughWholeImages) {
    // A 256 × 256 image holding every (c, a) in each of its three colour channels, rotated
    // so the channels see different values: every entry of the premultiply and demultiply
    // tables is compared with its scalar rule.
    Rgba8Image image = blank_image(256, 256);
    for (int a = 0; a < 256; ++a) {
        for (int c = 0; c < 256; ++c) {
            // Row a and column c hold the pair (c, a) in the first channel; c = 200 puts 200, 29
            // and 114 in the three channels.
            std::uint8_t* p = image.pixels.data() + (a * 256 + c) * 4;
            p[0] = c;
            p[1] = (c + 85) % 256;
            p[2] = (c + 170) % 256;
            p[3] = a;
        }
    }
    const Rgba8Image original{image.width, image.height, zeroed_bytes(image.pixels.size)};
    std::memcpy(original.pixels.bytes.get(), image.pixels.data(), image.pixels.size);
    PremulPixmap pixmap = image_to_pixmap(image);
    ASSERT_EQ(std::memcmp(image.pixels.data(), original.pixels.data(), image.pixels.size), 0)
        << "the input image must stay as it was";
    for (int i = 0; i < 256 * 256; ++i) {
        const std::uint8_t* s = image.pixels.data() + i * 4;
        const std::uint8_t* p = pixmap.pixels.data() + i * 4;
        for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(p[ch], premultiply_channel(s[ch], s[3]));
        ASSERT_EQ(p[3], s[3]);
    }
    // The same values read as a pixmap, colour above alpha included.
    PremulPixmap as_pixmap{256, 256, zeroed_bytes(image.pixels.size)};
    // The straight bytes are taken over unchanged, so pairs with c > a reach the clamp and colours
    // under alpha 0 reach the zero rule.
    std::memcpy(as_pixmap.pixels.data(), image.pixels.data(), image.pixels.size);
    const Rgba8Image back = pixmap_to_image(std::move(as_pixmap));
    for (int i = 0; i < 256 * 256; ++i) {
        const std::uint8_t* s = image.pixels.data() + i * 4;
        const std::uint8_t* b = back.pixels.data() + i * 4;
        for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(b[ch], demultiply_channel(s[ch], s[3]));
        ASSERT_EQ(b[3], s[3]);
    }
    // The in-place conversion gives the same pixmap.
    const PremulPixmap in_place = image_into_pixmap(std::move(image));
    // The in-place conversion comes last because it is handed image by move, and both loops above
    // read image's bytes.
    EXPECT_EQ(std::memcmp(in_place.pixels.data(), pixmap.pixels.data(), pixmap.pixels.size), 0);
}

TEST(ImageConversions, EdgeCases) {
    // Each row gives the input, the pixmap expected from it and the image expected from that
    // pixmap: under alpha 3, 200 is cut to 2, and 2 * 255 / 3 is 170.
    struct Case {
        Pixel straight, premultiplied, back;
    };
    const std::vector<Case> cases = {
        {{255, 0, 0, 128}, {128, 0, 0, 128}, {255, 0, 0, 128}},
        {{128, 128, 128, 128}, {64, 64, 64, 128}, {127, 127, 127, 128}},
        {{200, 200, 200, 3}, {2, 2, 2, 3}, {170, 170, 170, 3}},
        {{100, 100, 100, 254}, {99, 99, 99, 254}, {99, 99, 99, 254}},
        {{254, 1, 255, 1}, {0, 0, 1, 1}, {0, 0, 255, 1}},
        {{9, 200, 77, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {{12, 34, 56, 255}, {12, 34, 56, 255}, {12, 34, 56, 255}},
    };
    for (const Case& c : cases) {
        PremulPixmap pixmap = image_to_pixmap(image_of(1, 1, {c.straight}));
        EXPECT_EQ(pixel_at(pixmap.pixels, 0), c.premultiplied);
        const Rgba8Image back = pixmap_to_image(std::move(pixmap));
        EXPECT_EQ(pixel_at(back.pixels, 0), c.back);
    }
    // A second pass lowers 127 to 126, and further passes keep 126.
    Rgba8Image image = image_of(1, 1, {{128, 128, 128, 128}});
    for (int pass = 1; pass <= 4; ++pass) {
        // 128 is stored as 64 and returns as 127; 127 and 126 are both stored as 63, which returns
        // as 126, so the value settles there.
        image = pixmap_to_image(image_to_pixmap(image));
        const std::uint8_t expected = pass == 1 ? 127 : 126;
        EXPECT_EQ(pixel_at(image.pixels, 0), (Pixel{expected, expected, expected, 128}));
    }
}

TEST(ImageConversions, PixmapPixelsToStraight) {
    struct Case {
        Pixel premultiplied, straight;
    };
    // 5 under alpha 10 is exactly 127.5 and comes out as 127, while 2 under alpha 1 is clamped to
    // 255.
    const std::vector<Case> cases = {
        {{1, 2, 0, 2}, {127, 255, 0, 2}},
        {{9, 10, 5, 10}, {229, 255, 127, 10}},
        {{200, 3, 9, 0}, {0, 0, 0, 0}},
        {{2, 0, 0, 1}, {255, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        const Rgba8Image image = pixmap_to_image(pixmap_of(1, 1, {c.premultiplied}));
        EXPECT_EQ(pixel_at(image.pixels, 0), c.straight);
    }
}

TEST(ImageConversions, PixelsKeepTheirPlaces) {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {
        {1, 1}, {3, 1}, {1, 3}, {2, 2}, {4, 1}, {5, 3}, {7, 11}};
    for (const auto& [w, h] : sizes) {
        std::vector<Pixel> pixels;
        for (std::uint32_t i = 0; i < w * h; ++i) {
            // The colour factors are odd, so within the 77 pixels of the largest size no two share
            // a value in the same colour channel, and a misplaced pixel shows. Every third pixel
            // is opaque and must return exactly.
            pixels.push_back(Pixel{static_cast<std::uint8_t>(i * 7),
                                   static_cast<std::uint8_t>(i * 13),
                                   static_cast<std::uint8_t>(i * 29),
                                   static_cast<std::uint8_t>(i % 3 == 0 ? 255 : 40 + i * 17)});
        }
        const Rgba8Image image = image_of(w, h, pixels);
        PremulPixmap pixmap = image_to_pixmap(image);
        ASSERT_EQ(pixmap.width, w);
        ASSERT_EQ(pixmap.height, h);
        const Rgba8Image back = pixmap_to_image(std::move(pixmap));
        ASSERT_EQ(back.width, w);
        ASSERT_EQ(back.height, h);
        for (std::uint32_t i = 0; i < w * h; ++i) {
            const Pixel& p = pixels[i];
            const Pixel expected{round_trip(p[0], p[3]), round_trip(p[1], p[3]),
                                 round_trip(p[2], p[3]), p[3]};
            EXPECT_EQ(pixel_at(back.pixels, i), expected) << w << "x" << h << " pixel " << i;
        }
    }
}

TEST(PixmapSizeRule, WidthAndHeightLimits) {
    // 536870911 * 4 = 2147483644 bytes still fit a signed 32-bit integer; one pixel more makes
    // 2147483648, which does not.
    EXPECT_TRUE(pixmap_size_ok(536870911, 1));
    EXPECT_FALSE(pixmap_size_ok(536870912, 1));
    EXPECT_FALSE(pixmap_size_ok(0, 5));
    EXPECT_FALSE(pixmap_size_ok(5, 0));
    EXPECT_FALSE(create_pixmap(536870912, 1).has_value());
    EXPECT_FALSE(create_pixmap(0, 1).has_value());
    EXPECT_FALSE(create_pixmap(1, 0).has_value());
    // The widest pixmap: 2 GiB of zero pages, never touched.
    const auto widest = create_pixmap(536870911, 1);
    ASSERT_TRUE(widest.has_value());
    EXPECT_EQ(widest->pixels.size, std::size_t{536870911} * 4);
    // A refused size is the caller's fault, not a lack of memory.
    EXPECT_DEATH(image_to_pixmap(Rgba8Image{0, 3, {}}), "Internal error: image size");
}

}  // namespace
}  // namespace morvex
