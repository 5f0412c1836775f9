#pragma once
// Cuts an image to an anti-aliased rounded rectangle of its own size.

#include <cstdint>
#include <optional>
#include <string>

#include "effects/rasteriser.hpp"
#include "effects/rgba8_image.hpp"

namespace morvex {

// The image cut to the rounded outline of radius `corner_radius` (clamped to half the
// smaller side); same size. Call only when rounded_corners_limit() returned nothing.
Rgba8Image apply_rounded_corners(Rgba8Image image, float corner_radius);

// Why the cut cannot be made for this size and radius (a message naming the offending
// value), or nothing when it can.
std::optional<std::string> rounded_corners_limit(std::uint32_t width, std::uint32_t height,
                                                 float corner_radius);

// The sides up to which a float holds every whole number exactly: 2^24.
inline constexpr std::uint32_t kFloatExactSide = std::uint32_t{1} << 24;

// The radius used: min(min(corner_radius, width / 2), height / 2), a NaN radius giving the
// half-size bound. The halves are exact, so for sides up to kFloatExactSide this is the
// single-precision rule's float.
double corner_radius_used(std::uint32_t width, std::uint32_t height, float corner_radius);

// The closed outline of a width × height rectangle at the origin whose corners are quadratic
// curves with the rectangle's corners as control points, starting at (r, 0) and running
// clockwise on screen, for r as corner_radius_used() gives it. Its straight edges lie on the
// rectangle's edges exactly; a corner point W - r (H - r) is the single-precision difference
// on a side up to kFloatExactSide and the double-precision one beyond. Nothing when the path
// cannot be finished (r = -inf, or r so far below zero that the extent reaches the largest
// float).
std::optional<OutlinePath> rounded_rect_path(std::uint32_t width, std::uint32_t height, double r);

}  // namespace morvex
