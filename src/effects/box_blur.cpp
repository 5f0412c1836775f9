#include "effects/box_blur.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace morvex {

namespace {

constexpr std::int64_t kTwoTo31 = std::int64_t{1} << 31;

// Positions along one line of length n (n >= 1). Positions are 32-bit values in the filter
// rule: x + r + 1 past 2^31 - 1 wraps negative and so clamps to 0. Lines longer than 2^31
// (which no 32-bit position can address) use plain clamping.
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

LineGeometry line_geometry(std::uint64_t n) {
    const auto length = static_cast<std::int64_t>(n);
    return LineGeometry{length - 1, length <= kTwoTo31 ? kTwoTo31 : INT64_MAX};
}

std::uint32_t saturating_sub(std::uint32_t sum, std::uint32_t value) {
    return sum - std::min(sum, value);
}

// The starting sum of a line, per channel modulo 2^32, in closed form:
// (r + 1) * p[0] + p[1] + ... + p[min(r, last)] + max(0, r - last) * p[last].
// `pixel(i)` gives the address of the line's pixel i; `channels` lanes are summed.
template <typename PixelAt>
void starting_sums(std::uint32_t* sums, std::size_t channels, std::int64_t r, std::int64_t last,
                   PixelAt pixel) {
    const auto first_weight = static_cast<std::uint32_t>(r + 1);
    const std::uint8_t* first = pixel(0);
    for (std::size_t j = 0; j < channels; ++j) sums[j] = first_weight * first[j];
    const std::int64_t inner_end = std::min(r, last);
    for (std::int64_t i = 1; i <= inner_end; ++i) {
        const std::uint8_t* p = pixel(i);
        for (std::size_t j = 0; j < channels; ++j) sums[j] += p[j];
    }
    if (r > last) {
        const auto last_weight = static_cast<std::uint32_t>(r - last);
        const std::uint8_t* p = pixel(last);
        for (std::size_t j = 0; j < channels; ++j) sums[j] += last_weight * p[j];
    }
}

template <bool kReciprocal>
std::uint8_t quotient(const WindowDivider& divider, std::uint32_t sum) {
    if constexpr (kReciprocal) {
        return static_cast<std::uint8_t>((sum * divider.multiplier) >> divider.shift);
    } else {
        return static_cast<std::uint8_t>(sum / divider.divisor);
    }
}

template <bool kReciprocal>
void blur_rows(const Rgba8Image& source, std::int64_t r, const WindowDivider& divider,
               Rgba8Image& target) {
    const std::uint64_t n = source.width;
    const LineGeometry line = line_geometry(n);
    for (std::uint64_t y = 0; y < source.height; ++y) {
        const std::uint8_t* in = source.pixels.data() + y * n * 4;
        std::uint8_t* out = target.pixels.data() + y * n * 4;
        std::uint32_t s[4];
        starting_sums(s, 4, r, line.last, [&](std::int64_t i) { return in + i * 4; });
        for (std::int64_t x = 0; x <= line.last; ++x) {
            for (int j = 0; j < 4; ++j) out[x * 4 + j] = quotient<kReciprocal>(divider, s[j]);
            const std::uint8_t* leaving = in + line.leaving(x, r) * 4;
            const std::uint8_t* entering = in + line.entering(x, r) * 4;
            for (int j = 0; j < 4; ++j) s[j] = saturating_sub(s[j], leaving[j]) + entering[j];
        }
    }
}

// Columns are handled in strips; each strip keeps one running sum per column and channel
// and advances down the image row by row, so every access runs along a row.
constexpr std::size_t kStripColumns = 1024;

template <bool kReciprocal>
void blur_columns(const Rgba8Image& source, std::int64_t r, const WindowDivider& divider,
                  Rgba8Image& target) {
    const std::uint64_t width = source.width;
    const std::size_t row_bytes = width * 4;
    const LineGeometry line = line_geometry(source.height);
    std::uint32_t sums[kStripColumns * 4];
    for (std::uint64_t x0 = 0; x0 < width; x0 += kStripColumns) {
        const std::size_t lanes = std::min<std::uint64_t>(kStripColumns, width - x0) * 4;
        const std::uint8_t* in = source.pixels.data() + x0 * 4;
        std::uint8_t* out = target.pixels.data() + x0 * 4;
        starting_sums(sums, lanes, r, line.last,
                      [&](std::int64_t i) { return in + i * row_bytes; });
        for (std::int64_t y = 0; y <= line.last; ++y) {
            std::uint8_t* out_row = out + y * row_bytes;
            for (std::size_t j = 0; j < lanes; ++j) {
                out_row[j] = quotient<kReciprocal>(divider, sums[j]);
            }
            const std::uint8_t* leaving = in + line.leaving(y, r) * row_bytes;
            const std::uint8_t* entering = in + line.entering(y, r) * row_bytes;
            for (std::size_t j = 0; j < lanes; ++j) {
                sums[j] = saturating_sub(sums[j], leaving[j]) + entering[j];
            }
        }
    }
}

std::int64_t half_width(std::int32_t r) {
    return std::max<std::int32_t>(r, 0);
}

WindowDivider divider_for(std::int64_t r) {
    return make_window_divider(static_cast<std::uint32_t>(2 * r + 1));
}

}  // namespace

std::uint64_t largest_window_sum(std::uint32_t divisor) {
    return std::min<std::uint64_t>(std::uint64_t{255} * divisor, UINT32_MAX);
}

WindowDivider make_window_divider(std::uint32_t divisor) {
    WindowDivider divider{divisor, 1, 0, true};
    if (divisor <= 1) return divider;
    // m = ceil(2^s / d) with s = 32 + floor(log2 d), so that m < 2^32 and sum * m < 2^64.
    const unsigned shift = 32 + static_cast<unsigned>(std::bit_width(divisor) - 1);
    const std::uint64_t power = std::uint64_t{1} << shift;
    divider.multiplier = power / divisor + (power % divisor != 0 ? 1 : 0);
    divider.shift = shift;
    // The multiply and shift is monotonic in the sum, so it gives floor(sum / d) for every
    // sum up to the largest when it does at both ends of each quotient's run of sums.
    const std::uint64_t largest = largest_window_sum(divisor);
    for (std::uint64_t q = 0; q * divisor <= largest; ++q) {
        const std::uint64_t low = q * divisor;
        const std::uint64_t high = std::min(low + divisor - 1, largest);
        if (((low * divider.multiplier) >> shift) != q ||
            ((high * divider.multiplier) >> shift) != q) {
            divider.by_reciprocal = false;
            break;
        }
    }
    return divider;
}

void box_blur_horizontal_into(const Rgba8Image& source, std::int32_t r, Rgba8Image& target) {
    if (source.width == 0 || source.height == 0) return;
    const std::int64_t h = half_width(r);
    const WindowDivider divider = divider_for(h);
    if (divider.by_reciprocal) {
        blur_rows<true>(source, h, divider, target);
    } else {
        blur_rows<false>(source, h, divider, target);
    }
}

void box_blur_vertical_into(const Rgba8Image& source, std::int32_t r, Rgba8Image& target) {
    if (source.width == 0 || source.height == 0) return;
    const std::int64_t h = half_width(r);
    const WindowDivider divider = divider_for(h);
    if (divider.by_reciprocal) {
        blur_columns<true>(source, h, divider, target);
    } else {
        blur_columns<false>(source, h, divider, target);
    }
}

Rgba8Image box_blur_horizontal(const Rgba8Image& source, std::int32_t r) {
    Rgba8Image target{source.width, source.height,
                      uninitialised_bytes(rgba_byte_count(source.width, source.height))};
    box_blur_horizontal_into(source, r, target);
    return target;
}

Rgba8Image box_blur_vertical(const Rgba8Image& source, std::int32_t r) {
    Rgba8Image target{source.width, source.height,
                      uninitialised_bytes(rgba_byte_count(source.width, source.height))};
    box_blur_vertical_into(source, r, target);
    return target;
}

}  // namespace morvex
