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

// Division of a window sum by d = 2r + 1. Where a multiply and shift gives floor(s / d) for
// every sum the window can hold (checked when the divider is made), that is used;
// otherwise a plain division.
struct WindowDivider {
    std::uint32_t divisor = 1;
    std::uint64_t multiplier = 1;
    unsigned shift = 0;
    bool by_reciprocal = true;
};
WindowDivider make_window_divider(std::uint32_t divisor);
inline std::uint32_t divide_sum(const WindowDivider& divider, std::uint32_t sum) {
    if (divider.by_reciprocal) {
        return static_cast<std::uint32_t>((sum * divider.multiplier) >> divider.shift);
    }
    return sum / divider.divisor;
}
// The largest sum a window of this divisor can hold: 255 * d, or 2^32 - 1 beyond that.
std::uint64_t largest_window_sum(std::uint32_t divisor);

}  // namespace morvex
