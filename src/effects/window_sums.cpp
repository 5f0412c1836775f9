#include "effects/window_sums.hpp"

#include <bit>

namespace morvex {

WindowDivider make_window_divider(std::uint32_t divisor) {
    WindowDivider divider{divisor, 1, 0, true};
    if (divisor <= 1) return divider;
    // m = ceil(2^s / d) with s = 32 + floor(log2 d), so that m < 2^32 and sum * m < 2^64.
    const unsigned shift = 32 + static_cast<unsigned>(std::bit_width(divisor) - 1);
    const std::uint64_t power = std::uint64_t{1} << shift;
    divider.multiplier = power / divisor + (power % divisor != 0 ? 1 : 0);
    divider.shift = shift;
    // The multiply and shift never falls as the sum grows.
    divider.by_reciprocal = divides_every_window_sum(
        divisor, [&](std::uint64_t sum) { return (sum * divider.multiplier) >> shift; });
    return divider;
}

}  // namespace morvex
