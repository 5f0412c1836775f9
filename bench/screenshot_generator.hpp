#pragma once
// Synthetic, deterministic screenshot-like images for benchmarks and samples: a desktop
// background, windows with title bars and flat panels, text-like strokes and a photo-like area.

#include <cstdint>

#include "effects/rgba8_image.hpp"

namespace morvex::bench {

Rgba8Image generate_screenshot(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1);

// The photo-like area of the screenshots over the whole image: smooth shading with noise.
Rgba8Image generate_photo(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1);

}  // namespace morvex::bench
