#pragma once
// Cuts an image to an anti-aliased rounded rectangle of its own size.

#include <cstdint>
#include <optional>
#include <string>

#include "effects/rgba8_image.hpp"

namespace morvex {

// The image cut to the rounded outline of radius `corner_radius` (clamped to half the
// smaller side); same size. Call only when rounded_corners_limit() returned nothing.
Rgba8Image apply_rounded_corners(Rgba8Image image, float corner_radius);

// Why the cut cannot be made for this size and radius (a message naming the offending
// value), or nothing when it can.
std::optional<std::string> rounded_corners_limit(std::uint32_t width, std::uint32_t height,
                                                 float corner_radius);

}  // namespace morvex
