#pragma once
// One-dimensional box filters: every pixel becomes the truncated mean of the 2r + 1 pixels
// centred on it along its row (horizontal) or column (vertical), the edge pixel standing in
// beyond the border. All four channels are filtered alike on straight values, with 32-bit
// running sums (saturating removal, wrapping addition). A negative r counts as 0.

#include <cstdint>

#include "effects/rgba8_image.hpp"

namespace morvex {

// The passes write into `target`, which must have the source's size and be another buffer;
// every pixel of it is written.
void box_blur_horizontal_into(const Rgba8Image& source, std::int32_t r, Rgba8Image& target);
void box_blur_vertical_into(const Rgba8Image& source, std::int32_t r, Rgba8Image& target);

}  // namespace morvex
