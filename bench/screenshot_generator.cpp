/*
 * Paints synthetic images straight into an RGBA buffer, later shapes covering earlier ones:
 * gradient, top panel, then three or four windows holding strokes and photo areas. One generator,
 * seeded from the caller's seed, is passed by reference through all the drawing, so each draw
 * depends on the number of draws before it. Adding, dropping or reordering a draw therefore
 * changes the rest of the picture for a given seed.
 */
#include "screenshot_generator.hpp"

#include <algorithm>
#include <cmath>

namespace morvex::bench {
namespace {

// A 64-bit linear congruential generator that wraps modulo 2^64. It returns the top 31 bits of the
// state because the low bits of such a generator repeat with short periods. below(0) gives 0
// without advancing the state.
struct Rng {
    std::uint64_t state;
    std::uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state >> 33);
    }
    std::uint32_t below(std::uint32_t n) { return n == 0 ? 0 : next() % n; }
};

// Paints the half-open rectangle opaque. Clamping both ends lets callers pass coordinates beyond
// the image, and an empty or inverted rectangle paints nothing.
void fill(Rgba8Image& img, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
          std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    x0 = std::clamp<std::int64_t>(x0, 0, img.width);
    x1 = std::clamp<std::int64_t>(x1, 0, img.width);
    y0 = std::clamp<std::int64_t>(y0, 0, img.height);
    y1 = std::clamp<std::int64_t>(y1, 0, img.height);
    for (std::int64_t y = y0; y < y1; ++y) {
        std::uint8_t* p = img.pixels.data() + (static_cast<std::size_t>(y) * img.width + x0) * 4;
        for (std::int64_t x = x0; x < x1; ++x, p += 4) {
            p[0] = r;
            p[1] = g;
            p[2] = b;
            p[3] = 255;
        }
    }
}

// Rows of short dark strokes, like lines of text.
void text_block(Rgba8Image& img, Rng& rng, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                std::int64_t y1) {
    for (std::int64_t y = y0 + 6; y + 10 < y1; y += 18) {
        std::int64_t x = x0 + 8;
        // Shortens each row by up to a third of the block's width, for a ragged right edge.
        const std::int64_t end = x1 - 8 - rng.below(static_cast<std::uint32_t>((x1 - x0) / 3 + 1));
        while (x < end) {
            const std::int64_t word = 6 + rng.below(40);
            for (std::int64_t cx = x; cx < std::min(x + word, end); cx += 7) {
                fill(img, cx, y + rng.below(3), cx + 2, y + 10, 40, 44, 52);
                fill(img, cx, y + 8, cx + 5, y + 10, 40, 44, 52);
            }
            x += word + 6;
        }
    }
}

void photo(Rgba8Image& img, Rng& rng, std::int64_t x0, std::int64_t y0, std::int64_t x1,
           std::int64_t y1) {
    const float fx = 0.013f + 0.01f * static_cast<float>(rng.below(10));
    for (std::int64_t y = std::max<std::int64_t>(y0, 0); y < std::min<std::int64_t>(y1, img.height);
         ++y) {
        for (std::int64_t x = std::max<std::int64_t>(x0, 0);
             x < std::min<std::int64_t>(x1, img.width); ++x) {
            std::uint8_t* p = img.pixels.data() + (static_cast<std::size_t>(y) * img.width + x) * 4;
            const float s =
                std::sin(static_cast<float>(x) * fx) * std::cos(static_cast<float>(y) * 0.021f);
            const std::uint32_t noise = rng.below(24);
            // The clamp to 230 leaves room for noise of at most 23: 253 still fits a byte. Red and
            // blue swing oppositely with s: at s = 1 they are 210 and 90 before noise.
            p[0] = static_cast<std::uint8_t>(std::clamp(120.0f + 90.0f * s, 0.0f, 230.0f) + noise);
            p[1] = static_cast<std::uint8_t>(
                100 + (y - y0) * 100 / std::max<std::int64_t>(1, y1 - y0) + noise / 2);
            p[2] = static_cast<std::uint8_t>(std::clamp(160.0f - 70.0f * s, 0.0f, 230.0f) + noise);
            p[3] = 255;
        }
    }
}

}  // namespace

Rgba8Image generate_screenshot(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    Rgba8Image img = blank_image(width, height);
    Rng rng{seed * 0x9E3779B97F4A7C15ull + 7};
    // Desktop: a vertical gradient.
    for (std::uint32_t y = 0; y < height; ++y) {
        // Shade runs from 30 to at most 89; at y = 540 of 1080 it is 60, giving the colour 30, 60,
        // 100.
        const auto shade = static_cast<std::uint8_t>(30 + 60 * y / std::max(1u, height));
        fill(img, 0, y, width, y + 1, shade / 2, shade, static_cast<std::uint8_t>(shade + 40));
    }
    // A panel along the top.
    fill(img, 0, 0, width, 28, 32, 34, 40);
    // Only one row fits: it starts at 10, and the next, at 28, would end past the panel.
    text_block(img, rng, 0, 4, width / 3, 28);
    const int windows = 3 + static_cast<int>(rng.below(2));
    for (int i = 0; i < windows; ++i) {
        const std::int64_t w = width / 3 + rng.below(width / 3 + 1);
        const std::int64_t h = height / 3 + rng.below(height / 3 + 1);
        // Windows stay within the width, but the 30 rows kept for the panel can push one up to 30
        // rows below the image, where drawing is clipped.
        const std::int64_t x = rng.below(width - std::min<std::uint32_t>(width, w) + 1);
        const std::int64_t y = 30 + rng.below(height - std::min<std::uint32_t>(height, h) + 1);
        fill(img, x, y, x + w, y + 32, 222, 224, 228);                  // title bar
        fill(img, x + w - 28, y + 8, x + w - 12, y + 24, 200, 60, 60);  // close button
        fill(img, x, y + 32, x + w, y + h, 250, 250, 250);              // content
        fill(img, x, y + 32, x + w / 5, y + h, 236, 238, 242);          // sidebar
        text_block(img, rng, x + w / 5, y + 40, x + w, y + h - h / 3);
        if (i % 2 == 0)
            photo(img, rng, x + w / 5 + 16, y + h - h / 3, x + w - 16, y + h - 12);
        else
            text_block(img, rng, x + w / 5, y + h - h / 3, x + w, y + h);
    }
    return img;
}

Rgba8Image generate_photo(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    Rgba8Image img = blank_image(width, height);
    Rng rng{seed * 0x9E3779B97F4A7C15ull + 7};
    photo(img, rng, 0, 0, width, height);
    return img;
}

}  // namespace morvex::bench
