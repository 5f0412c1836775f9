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

// The radius used: min(min(corner_radius, width / 2), height / 2) in single precision, a NaN
// radius giving the half-size bound.
float corner_radius_used(float width, float height, float corner_radius);

// The closed outline of a width × height rectangle at the origin whose corners are quadratic
// curves with the rectangle's corners as control points, starting at (r, 0) and running
// clockwise on screen. Nothing when the path cannot be finished (r = -inf, or r so far below
// zero that the extent reaches the largest float).
std::optional<OutlinePath> rounded_rect_path(float width, float height, float r);

}  // namespace morvex
