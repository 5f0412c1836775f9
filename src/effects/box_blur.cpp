#include "effects/box_blur.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

[[maybe_unused]] std::uint32_t saturating_sub(std::uint32_t sum, std::uint32_t value) {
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

// Four 32-bit counters, one per channel, updated together.
#if defined(__SSE2__)
using Lanes = __m128i;

Lanes load_sums(const std::uint32_t* sums) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums));
}
void store_sums(std::uint32_t* sums, Lanes lanes) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums), lanes);
}
Lanes load_pixel(const std::uint8_t* pixel) {
    std::int32_t bytes;
    std::memcpy(&bytes, pixel, 4);
    const __m128i zero = _mm_setzero_si128();
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero), zero);
}
// Removes `leaving` saturating at zero, then adds `entering` modulo 2^32.
Lanes slide(Lanes sums, Lanes leaving, Lanes entering) {
    const __m128i bias = _mm_set1_epi32(INT32_MIN);
    const __m128i below = _mm_cmpgt_epi32(_mm_xor_si128(leaving, bias), _mm_xor_si128(sums, bias));
    return _mm_add_epi32(_mm_andnot_si128(below, _mm_sub_epi32(sums, leaving)), entering);
}
// The four quotients by multiply and shift, one per 32-bit lane.
Lanes quotients(Lanes sums, const WindowDivider& divider) {
    const __m128i multiplier = _mm_cvtsi32_si128(static_cast<std::int32_t>(divider.multiplier));
    const __m128i m = _mm_shuffle_epi32(multiplier, _MM_SHUFFLE(1, 0, 1, 0));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<std::int32_t>(divider.shift));
    const __m128i even = _mm_srl_epi64(_mm_mul_epu32(sums, m), shift);
    const __m128i odd = _mm_srl_epi64(_mm_mul_epu32(_mm_srli_epi64(sums, 32), m), shift);
    return _mm_or_si128(even, _mm_slli_epi64(odd, 32));
}
// Each quotient is at most 255 where the multiply and shift is used.
void store_quotients(std::uint8_t* out, Lanes sums, const WindowDivider& divider) {
    const __m128i q = quotients(sums, divider);
    const std::int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(q, q), q));
    std::memcpy(out, &bytes, 4);
}
// Four neighbouring columns of a strip at once: results, then the slide, for 16 lanes.
void columns_by_four(std::uint32_t* sums, std::uint8_t* out, const std::uint8_t* leaving,
                     const std::uint8_t* entering, const WindowDivider& divider) {
    const __m128i zero = _mm_setzero_si128();
    Lanes s[4];
    for (int k = 0; k < 4; ++k) s[k] = load_sums(sums + 4 * k);
    const __m128i low = _mm_packs_epi32(quotients(s[0], divider), quotients(s[1], divider));
    const __m128i high = _mm_packs_epi32(quotients(s[2], divider), quotients(s[3], divider));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(low, high));
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(leaving));
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entering));
    const __m128i l16[2] = {_mm_unpacklo_epi8(l, zero), _mm_unpackhi_epi8(l, zero)};
    const __m128i e16[2] = {_mm_unpacklo_epi8(e, zero), _mm_unpackhi_epi8(e, zero)};
    for (int k = 0; k < 4; ++k) {
        const __m128i lk = (k % 2 == 0) ? _mm_unpacklo_epi16(l16[k / 2], zero)
                                        : _mm_unpackhi_epi16(l16[k / 2], zero);
        const __m128i ek = (k % 2 == 0) ? _mm_unpacklo_epi16(e16[k / 2], zero)
                                        : _mm_unpackhi_epi16(e16[k / 2], zero);
        store_sums(sums + 4 * k, slide(s[k], lk, ek));
    }
}
#else
struct Lanes {
    std::uint32_t v[4];
};

Lanes load_sums(const std::uint32_t* sums) {
    Lanes lanes;
    std::memcpy(lanes.v, sums, 16);
    return lanes;
}
void store_sums(std::uint32_t* sums, Lanes lanes) {
    std::memcpy(sums, lanes.v, 16);
}
Lanes load_pixel(const std::uint8_t* pixel) {
    return Lanes{{pixel[0], pixel[1], pixel[2], pixel[3]}};
}
Lanes slide(Lanes sums, Lanes leaving, Lanes entering) {
    for (int j = 0; j < 4; ++j) {
        sums.v[j] = saturating_sub(sums.v[j], leaving.v[j]) + entering.v[j];
    }
    return sums;
}
void store_quotients(std::uint8_t* out, Lanes sums, const WindowDivider& divider) {
    for (int j = 0; j < 4; ++j) {
        out[j] = static_cast<std::uint8_t>((sums.v[j] * divider.multiplier) >> divider.shift);
    }
}
#endif

// The result pixel of four sums: by the divider's multiply and shift, or (for half-widths
// where that is not exact) by division, keeping the low 8 bits.
template <bool kReciprocal>
void store_result(std::uint8_t* out, Lanes sums, const WindowDivider& divider) {
    if constexpr (kReciprocal) {
        store_quotients(out, sums, divider);
    } else {
        std::uint32_t s[4];
        store_sums(s, sums);
        for (int j = 0; j < 4; ++j) out[j] = static_cast<std::uint8_t>(s[j] / divider.divisor);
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
        std::uint32_t start[4];
        starting_sums(start, 4, r, line.last, [&](std::int64_t i) { return in + i * 4; });
        Lanes sums = load_sums(start);
        for (std::int64_t x = 0; x <= line.last; ++x) {
            store_result<kReciprocal>(out + x * 4, sums, divider);
            sums = slide(sums, load_pixel(in + line.leaving(x, r) * 4),
                         load_pixel(in + line.entering(x, r) * 4));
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
            const std::uint8_t* leaving = in + line.leaving(y, r) * row_bytes;
            const std::uint8_t* entering = in + line.entering(y, r) * row_bytes;
            std::size_t j = 0;
#if defined(__SSE2__)
            if constexpr (kReciprocal) {
                for (; j + 16 <= lanes; j += 16) {
                    columns_by_four(sums + j, out_row + j, leaving + j, entering + j, divider);
                }
            }
#endif
            for (; j < lanes; j += 4) {
                const Lanes column = load_sums(sums + j);
                store_result<kReciprocal>(out_row + j, column, divider);
                store_sums(sums + j,
                           slide(column, load_pixel(leaving + j), load_pixel(entering + j)));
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

}  // namespace morvex
