#pragma once
// What the four-channel and the alpha-plane box blurs share: the exact quotient of a window
// sum by its width, the starting sums of a line, and the column pass that walks strips of a
// buffer down its rows.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvex {

// The largest half-width whose window sums of 8-bit values stay below 2^32: 255 * (2r + 1).
inline constexpr std::uint32_t kLargestExactRadius = 8421504;

// The largest sum a window of this divisor can hold: 255 * d, or 2^32 - 1 beyond that.
inline std::uint64_t largest_window_sum(std::uint32_t divisor) {
    return std::min<std::uint64_t>(std::uint64_t{255} * divisor, UINT32_MAX);
}

// Whether quotient(s) is floor(s / d) for every sum s a window of divisor d can hold, for a
// quotient that never falls as s grows: the two ends of each quotient's run of sums decide it.
template <typename Quotient>
bool divides_every_window_sum(std::uint32_t divisor, Quotient quotient) {
    const std::uint64_t largest = largest_window_sum(divisor);
    for (std::uint64_t q = 0; q * divisor <= largest; ++q) {
        const std::uint64_t low = q * divisor;
        const std::uint64_t high = std::min(low + divisor - 1, largest);
        if (quotient(low) != q || quotient(high) != q) return false;
    }
    return true;
}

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

#if defined(__SSE2__)
// The divider's multiply and shift as vector operands, and floor(s / d) in each 32-bit lane.
struct ReciprocalLanes {
    __m128i multiplier;  // the 32-bit multiplier in the low half of each 64-bit lane
    __m128i shift;
};
inline ReciprocalLanes reciprocal_lanes(const WindowDivider& divider) {
    const __m128i m = _mm_cvtsi32_si128(static_cast<std::int32_t>(divider.multiplier));
    return ReciprocalLanes{_mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 1, 0)),
                           _mm_cvtsi32_si128(static_cast<std::int32_t>(divider.shift))};
}
[[gnu::always_inline]] inline __m128i reciprocal_quotients(__m128i sums,
                                                           const ReciprocalLanes& divider) {
    const __m128i even = _mm_srl_epi64(_mm_mul_epu32(sums, divider.multiplier), divider.shift);
    const __m128i odd =
        _mm_srl_epi64(_mm_mul_epu32(_mm_srli_epi64(sums, 32), divider.multiplier), divider.shift);
    return _mm_or_si128(even, _mm_slli_epi64(odd, 32));
}
#endif

// Positions along one line of length n (n >= 1). Positions are 32-bit values in the filter
// rule: x + r + 1 past 2^31 - 1 wraps negative and so clamps to 0. Lines longer than 2^31
// (which no 32-bit position can address) use plain clamping. The wrap is kept on purpose and
// pinned bit for bit by BoxBlur.BeyondTheExactRadiusTheRuleStillHolds.
struct LineGeometry {
    std::int64_t last;
    std::int64_t wrap_at;  // entering positions at or above this wrap to 0

    std::int64_t leaving(std::int64_t x, std::int64_t r) const {
        return std::max<std::int64_t>(x - r, 0);
    }
    std::int64_t entering(std::int64_t x, std::int64_t r) const {
        const std::int64_t b = x + r + 1;
        if (b <= last) return b;
        return b >= wrap_at ? 0 : last;
    }
};
inline LineGeometry line_geometry(std::uint64_t n) {
    constexpr std::int64_t kTwoTo31 = std::int64_t{1} << 31;
    const auto length = static_cast<std::int64_t>(n);
    return LineGeometry{length - 1, length <= kTwoTo31 ? kTwoTo31 : INT64_MAX};
}

// The starting sum of a line, per lane modulo 2^32 (the rule's wrapping sum, pinned by the
// same test), in closed form:
// (r + 1) * p[0] + p[1] + ... + p[min(r, last)] + max(0, r - last) * p[last].
// `pixel(i)` gives the address of the line's pixel i; `lanes` bytes from it are summed.
template <typename PixelAt>
void starting_sums(std::uint32_t* sums, std::size_t lanes, std::int64_t r, std::int64_t last,
                   PixelAt pixel) {
    const auto first_weight = static_cast<std::uint32_t>(r + 1);
    const std::uint8_t* first = pixel(0);
    for (std::size_t j = 0; j < lanes; ++j) sums[j] = first_weight * first[j];
    const std::int64_t inner_end = std::min(r, last);
    for (std::int64_t i = 1; i <= inner_end; ++i) {
        const std::uint8_t* p = pixel(i);
        for (std::size_t j = 0; j < lanes; ++j) sums[j] += p[j];
    }
    if (r > last) {
        const auto last_weight = static_cast<std::uint32_t>(r - last);
        const std::uint8_t* p = pixel(last);
        for (std::size_t j = 0; j < lanes; ++j) sums[j] += last_weight * p[j];
    }
}

// The vertical pass over `height` rows of `row_bytes` bytes, every byte a lane of its own.
// The columns are taken in strips, each keeping one running sum per lane while it walks down
// the buffer, so that every access runs along a row. For each row, `step(sums, out, leaving,
// entering, lanes)` writes the row's results from the sums and then slides them from the
// leaving row to the entering one.
inline constexpr std::size_t kStripLanes = 4096;

template <typename Step>
void column_pass(const std::uint8_t* source, std::uint8_t* target, std::uint64_t row_bytes,
                 std::uint64_t height, std::int64_t r, Step step) {
    const LineGeometry line = line_geometry(height);
    std::uint32_t sums[kStripLanes];
    for (std::uint64_t x0 = 0; x0 < row_bytes; x0 += kStripLanes) {
        const std::uint64_t lanes = std::min<std::uint64_t>(kStripLanes, row_bytes - x0);
        const std::uint8_t* in = source + x0;
        std::uint8_t* out = target + x0;
        auto row = [&](std::int64_t i) { return in + static_cast<std::uint64_t>(i) * row_bytes; };
        starting_sums(sums, lanes, r, line.last, row);
        for (std::int64_t y = 0; y <= line.last; ++y) {
            step(sums, out + static_cast<std::uint64_t>(y) * row_bytes, row(line.leaving(y, r)),
                 row(line.entering(y, r)), lanes);
        }
    }
}

}  // namespace morvex
