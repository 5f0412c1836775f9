#include "effects/box_blur.hpp"

#include <algorithm>
#include <cstring>

#include "effects/window_sums.hpp"

namespace morvex {

namespace {

// The running sums remove saturating at zero and add modulo 2^32, as the filter rule has it.
// Up to kLargestExactRadius (every half-width the drop shadow uses) the sums are exact and
// neither shows; beyond it the arithmetic is pinned bit for bit by
// BoxBlur.BeyondTheExactRadiusTheRuleStillHolds, whose rows come out otherwise under a
// wrapping removal or clamped positions.
[[maybe_unused]] std::uint32_t saturating_sub(std::uint32_t sum, std::uint32_t value) {
    return sum - std::min(sum, value);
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
    return reciprocal_quotients(sums, reciprocal_lanes(divider));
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

template <bool kReciprocal>
void blur_columns(const Rgba8Image& source, std::int64_t r, const WindowDivider& divider,
                  Rgba8Image& target) {
    auto step = [&](std::uint32_t* sums, std::uint8_t* out, const std::uint8_t* leaving,
                    const std::uint8_t* entering, std::uint64_t lanes) {
        std::uint64_t j = 0;
#if defined(__SSE2__)
        if constexpr (kReciprocal) {
            for (; j + 16 <= lanes; j += 16) {
                columns_by_four(sums + j, out + j, leaving + j, entering + j, divider);
            }
        }
#endif
        for (; j < lanes; j += 4) {
            const Lanes column = load_sums(sums + j);
            store_result<kReciprocal>(out + j, column, divider);
            store_sums(sums + j, slide(column, load_pixel(leaving + j), load_pixel(entering + j)));
        }
    };
    column_pass(source.pixels.data(), target.pixels.data(), std::uint64_t{source.width} * 4,
                source.height, r, step);
}

std::int64_t half_width(std::int32_t r) {
    return std::max<std::int32_t>(r, 0);
}

WindowDivider divider_for(std::int64_t r) {
    return make_window_divider(static_cast<std::uint32_t>(2 * r + 1));
}

}  // namespace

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
