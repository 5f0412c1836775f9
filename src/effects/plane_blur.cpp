#include "effects/plane_blur.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "effects/byte_buffer.hpp"
#include "effects/cpu_features.hpp"
#include "effects/window_sums.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace morvex {

namespace {

#if defined(__SSE2__)
// The quotient by a float multiply, cvtt(float(s) * factor), where that is floor(s / d) for
// every sum the window can hold; otherwise by the divider's 64-bit multiply and shift.
struct VectorDivider {
    bool by_float;
    ReciprocalLanes reciprocal;
    __m128 factor;
    float scalar_factor;
};

// Whether trunc(float(s) * factor) is floor(s / d) for every s up to 255 * d; it grows with s.
bool float_divides(std::uint32_t divisor, float factor) {
    if (largest_window_sum(divisor) >= (std::uint64_t{1} << 24)) return false;  // float(s) rounds
    return divides_every_window_sum(divisor, [factor](std::uint64_t sum) {
        return static_cast<std::uint64_t>(static_cast<float>(sum) * factor);
    });
}

VectorDivider vector_divider(const WindowDivider& divider) {
    VectorDivider v{false, reciprocal_lanes(divider), _mm_set1_ps(0), 0.0f};
    // 1 / d rounded, then a few steps up: the first factor that divides exactly is taken.
    float factor = 1.0f / static_cast<float>(divider.divisor);
    for (int step = 0; step < 4 && !v.by_float; ++step) {
        if (float_divides(divider.divisor, factor)) {
            v.by_float = true;
            v.factor = _mm_set1_ps(factor);
            v.scalar_factor = factor;
        }
        factor = std::nextafter(factor, 1.0f);
    }
    return v;
}

// Sixteen quotients (each at most 255) packed into sixteen bytes.
[[gnu::always_inline]] inline __m128i packed_quotients(const __m128i sums[4],
                                                       const VectorDivider& v) {
    __m128i q[4];
    for (int k = 0; k < 4; ++k) {
        q[k] = v.by_float ? _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(sums[k]), v.factor))
                          : reciprocal_quotients(sums[k], v.reciprocal);
    }
    return _mm_packus_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
}
#endif

// The window sum at x of one line read through `at(i)`, by the closed form
// P[min(x + r, last) + 1] - P[max(x - r, 0)] + max(0, r - x) * p[0] + max(0, x + r - last) *
// p[last], where P holds the prefix sums of the line (P[0] = 0). Exact modulo 2^32.
std::uint32_t edge_sum(const std::uint32_t* prefix, std::uint64_t x, std::uint64_t r,
                       std::uint64_t last, std::uint32_t first_value, std::uint32_t last_value) {
    const std::uint64_t high = std::min(x + r, last);
    const std::uint64_t low = x > r ? x - r : 0;
    std::uint32_t sum = prefix[high + 1] - prefix[low];
    if (r > x) sum += static_cast<std::uint32_t>(r - x) * first_value;
    if (x + r > last) sum += static_cast<std::uint32_t>(x + r - last) * last_value;
    return sum;
}

#if defined(__x86_64__)
// The same loops eight lanes wide, for processors with AVX2 (chosen at run time). They are
// used only with the float quotient, so both widths give the same bytes.

// Thirty-two quotients of four vectors of sums, in order, as bytes.
[[gnu::target("avx2")]] inline __m256i packed_quotients_wide(const __m256i sums[4], __m256 factor) {
    __m256i q[4];
    for (int k = 0; k < 4; ++k) {
        q[k] = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(sums[k]), factor));
    }
    const __m256i bytes =
        _mm256_packus_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Prefix sums of the line's first bytes, thirty-two at a time; returns how many were done and
// leaves the sum so far in `running`.
[[gnu::target("avx2")]] std::uint64_t prefix_wide(const std::uint8_t* in, std::uint32_t* prefix,
                                                  std::uint64_t width, std::uint32_t& running) {
    __m256i carry = _mm256_set1_epi32(static_cast<int>(running));
    const __m256i last_lane = _mm256_set1_epi32(7);
    const __m256i fourth_lane = _mm256_set1_epi32(3);
    std::uint64_t i = 0;
    for (; i + 32 <= width; i += 32) {
        for (int k = 0; k < 4; ++k) {
            __m256i v = _mm256_cvtepu8_epi32(
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i + 8 * k)));
            v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
            v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
            // The upper half goes on from the lower half's total.
            const __m256i low_total = _mm256_permutevar8x32_epi32(v, fourth_lane);
            v = _mm256_add_epi32(v, _mm256_blend_epi32(_mm256_setzero_si256(), low_total, 0xf0));
            v = _mm256_add_epi32(v, carry);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(prefix + i + 8 * k + 1), v);
            carry = _mm256_permutevar8x32_epi32(v, last_lane);
        }
    }
    running = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(carry));
    return i;
}

// Window sums P[x + r + 1] - P[x - r] and their quotients for x from `x` to below `end`, in
// steps of thirty-two; returns where it stopped.
[[gnu::target("avx2")]] std::uint64_t inner_wide(const std::uint32_t* prefix, std::uint8_t* out,
                                                 std::uint64_t x, std::uint64_t end,
                                                 std::uint64_t r, float factor) {
    const __m256 f = _mm256_set1_ps(factor);
    for (; x + 32 <= end; x += 32) {
        __m256i sums[4];
        for (int k = 0; k < 4; ++k) {
            const __m256i entering =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prefix + x + 8 * k + r + 1));
            const __m256i leaving =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prefix + x + 8 * k - r));
            sums[k] = _mm256_sub_epi32(entering, leaving);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), packed_quotients_wide(sums, f));
    }
    return x;
}

// One row of a column strip: quotients of the running sums, then the slide, thirty-two
// columns at a time; returns where it stopped.
[[gnu::target("avx2")]] std::uint64_t columns_wide(std::uint32_t* sums, std::uint8_t* out,
                                                   const std::uint8_t* leaving,
                                                   const std::uint8_t* entering,
                                                   std::uint64_t columns, float factor) {
    const __m256 f = _mm256_set1_ps(factor);
    std::uint64_t j = 0;
    for (; j + 32 <= columns; j += 32) {
        __m256i s[4];
        for (int k = 0; k < 4; ++k) {
            s[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + j + 8 * k));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), packed_quotients_wide(s, f));
        for (int k = 0; k < 4; ++k) {
            const __m256i l = _mm256_cvtepu8_epi32(
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(leaving + j + 8 * k)));
            const __m256i e = _mm256_cvtepu8_epi32(
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(entering + j + 8 * k)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + j + 8 * k),
                                _mm256_add_epi32(_mm256_sub_epi32(s[k], l), e));
        }
    }
    return j;
}
#endif

// What every row of a horizontal pass shares.
struct RowPass {
    std::uint64_t width, last, r;
    // Positions whose window lies wholly inside the line: [inner_begin, inner_end) = [r, last - r].
    std::uint64_t inner_begin, inner_end;
    WindowDivider divider;
#if defined(__SSE2__)
    VectorDivider vector;
#endif
    bool wide;
};

RowPass row_pass(std::uint64_t width, std::uint32_t r) {
    RowPass pass{};
    pass.width = width;
    pass.last = width - 1;
    pass.r = r;
    pass.inner_begin = std::min<std::uint64_t>(r, width);
    pass.inner_end = pass.last >= 2 * pass.r ? pass.last - r + 1 : pass.inner_begin;
    pass.divider = make_window_divider(2 * r + 1);
#if defined(__SSE2__)
    pass.vector = vector_divider(pass.divider);
#endif
#if defined(__x86_64__)
    pass.wide = pass.vector.by_float && wide_vectors();
#endif
    return pass;
}

// P[0] = 0 and P[i + 1] = P[i] + in[i], modulo 2^32 (the differences of two are exact).
void prefix_sums(const RowPass& pass, const std::uint8_t* in, std::uint32_t* prefix) {
    const std::uint64_t width = pass.width;
    std::uint32_t running = 0;
    prefix[0] = 0;
    std::uint64_t i = 0;
#if defined(__x86_64__)
    if (pass.wide) i = prefix_wide(in, prefix, width, running);
#endif
#if defined(__SSE2__)
    // Sixteen bytes at a time: each group of four summed within its lanes by two shifted
    // additions, then carried on from the group before.
    const __m128i zero = _mm_setzero_si128();
    __m128i carry = _mm_set1_epi32(static_cast<int>(running));
    for (; i + 16 <= width; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i words[2] = {_mm_unpacklo_epi8(bytes, zero), _mm_unpackhi_epi8(bytes, zero)};
        for (int k = 0; k < 4; ++k) {
            __m128i v = (k % 2 == 0) ? _mm_unpacklo_epi16(words[k / 2], zero)
                                     : _mm_unpackhi_epi16(words[k / 2], zero);
            v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
            v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
            v = _mm_add_epi32(v, carry);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(prefix + i + 4 * k + 1), v);
            carry = _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 3, 3, 3));
        }
    }
    running = static_cast<std::uint32_t>(_mm_cvtsi128_si32(carry));
#endif
    for (; i < width; ++i) {
        running += in[i];
        prefix[i + 1] = running;
    }
}

// Results from x up to `end` by the closed form of edge_sum(); returns `end`.
std::uint64_t edge_windows(const RowPass& pass, const std::uint32_t* prefix, const std::uint8_t* in,
                           std::uint8_t* out, std::uint64_t x, std::uint64_t end) {
    for (; x < end; ++x) {
        const std::uint32_t sum = edge_sum(prefix, x, pass.r, pass.last, in[0], in[pass.last]);
        out[x] = static_cast<std::uint8_t>(divide_sum(pass.divider, sum));
    }
    return end;
}

// Where the window reaches past one end only, its sum is the prefix sum on the other side
// plus the edge pixel counted once for each position beyond the end.
bool one_end_only(const RowPass& pass) {
    return pass.inner_end > pass.inner_begin;
}

// The positions before inner_begin, whose windows reach past the first pixel.
void leading_windows(const RowPass& pass, const std::uint32_t* prefix, const std::uint8_t* in,
                     std::uint8_t* out) {
    std::uint64_t x = 0;
#if defined(__SSE2__)
    if (pass.divider.by_reciprocal && one_end_only(pass)) {
        const std::uint64_t r = pass.r;
        const std::uint32_t first = in[0];
        for (; x + 16 <= pass.inner_begin; x += 16) {
            __m128i sums[4];
            for (int k = 0; k < 4; ++k) {
                const std::uint64_t at = x + 4 * k;
                const auto beyond = static_cast<std::uint32_t>(r - at);  // r - at > 3 here
                const __m128i repeated = _mm_setr_epi32(
                    static_cast<int>(beyond * first), static_cast<int>((beyond - 1) * first),
                    static_cast<int>((beyond - 2) * first), static_cast<int>((beyond - 3) * first));
                const __m128i entering =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(prefix + at + r + 1));
                sums[k] = _mm_add_epi32(entering, repeated);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                             packed_quotients(sums, pass.vector));
        }
    }
#endif
    edge_windows(pass, prefix, in, out, x, pass.inner_begin);
}

// The positions in [inner_begin, inner_end): P[x + r + 1] - P[x - r].
void inner_windows(const RowPass& pass, const std::uint32_t* prefix, std::uint8_t* out) {
    const std::uint64_t r = pass.r;
    std::uint64_t x = pass.inner_begin;
#if defined(__x86_64__)
    if (pass.wide) x = inner_wide(prefix, out, x, pass.inner_end, r, pass.vector.scalar_factor);
#endif
#if defined(__SSE2__)
    if (pass.divider.by_reciprocal) {
        for (; x + 16 <= pass.inner_end; x += 16) {
            __m128i sums[4];
            for (int k = 0; k < 4; ++k) {
                const __m128i entering =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(prefix + x + 4 * k + r + 1));
                const __m128i leaving =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(prefix + x + 4 * k - r));
                sums[k] = _mm_sub_epi32(entering, leaving);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                             packed_quotients(sums, pass.vector));
        }
    }
#endif
    for (; x < pass.inner_end; ++x) {
        out[x] =
            static_cast<std::uint8_t>(divide_sum(pass.divider, prefix[x + r + 1] - prefix[x - r]));
    }
}

// The positions from max(inner_end, inner_begin) on, whose windows reach past the last pixel.
void trailing_windows(const RowPass& pass, const std::uint32_t* prefix, const std::uint8_t* in,
                      std::uint8_t* out) {
    std::uint64_t x = std::max(pass.inner_end, pass.inner_begin);
#if defined(__SSE2__)
    if (pass.divider.by_reciprocal && one_end_only(pass)) {
        const std::uint64_t r = pass.r;
        const std::uint32_t final_value = in[pass.last];
        const __m128i total = _mm_set1_epi32(static_cast<int>(prefix[pass.width]));
        for (; x + 16 <= pass.width; x += 16) {
            __m128i sums[4];
            for (int k = 0; k < 4; ++k) {
                const std::uint64_t at = x + 4 * k;
                const auto beyond = static_cast<std::uint32_t>(at + r - pass.last);
                const __m128i repeated =
                    _mm_setr_epi32(static_cast<int>(beyond * final_value),
                                   static_cast<int>((beyond + 1) * final_value),
                                   static_cast<int>((beyond + 2) * final_value),
                                   static_cast<int>((beyond + 3) * final_value));
                const __m128i leaving =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(prefix + at - r));
                sums[k] = _mm_add_epi32(_mm_sub_epi32(total, leaving), repeated);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                             packed_quotients(sums, pass.vector));
        }
    }
#endif
    edge_windows(pass, prefix, in, out, x, pass.width);
}

}  // namespace

bool plane_blur_exact(std::uint64_t length, std::uint32_t r) {
    return r <= kLargestExactRadius && length + r <= (std::uint64_t{1} << 31);
}

void blur_plane_rows(const std::uint8_t* source, std::uint8_t* target, std::uint64_t width,
                     std::uint64_t height, std::uint32_t r) {
    const RowPass pass = row_pass(width, r);
    ByteBuffer scratch = uninitialised_bytes((width + 1) * sizeof(std::uint32_t));
    auto* prefix = reinterpret_cast<std::uint32_t*>(scratch.data());
    for (std::uint64_t y = 0; y < height; ++y) {
        const std::uint8_t* in = source + y * width;
        std::uint8_t* out = target + y * width;
        prefix_sums(pass, in, prefix);
        leading_windows(pass, prefix, in, out);
        inner_windows(pass, prefix, out);
        trailing_windows(pass, prefix, in, out);
    }
}

namespace {

#if defined(__SSE2__)
// One row of a column strip sixteen columns at a time from column j: quotients of the running
// sums, then the slide; returns where it stopped.
std::uint64_t columns_narrow(std::uint32_t* sums, std::uint8_t* out, const std::uint8_t* leaving,
                             const std::uint8_t* entering, std::uint64_t j, std::uint64_t columns,
                             const VectorDivider& vector) {
    const __m128i zero = _mm_setzero_si128();
    for (; j + 16 <= columns; j += 16) {
        __m128i s[4];
        for (int k = 0; k < 4; ++k) {
            s[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + j + 4 * k));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), packed_quotients(s, vector));
        const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(leaving + j));
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entering + j));
        // e - l per byte as 16-bit lanes, then widened with sign to 32 bits.
        const __m128i d16[2] = {
            _mm_sub_epi16(_mm_unpacklo_epi8(e, zero), _mm_unpacklo_epi8(l, zero)),
            _mm_sub_epi16(_mm_unpackhi_epi8(e, zero), _mm_unpackhi_epi8(l, zero))};
        for (int k = 0; k < 4; ++k) {
            const __m128i half = d16[k / 2];
            const __m128i spread =
                (k % 2 == 0) ? _mm_unpacklo_epi16(half, half) : _mm_unpackhi_epi16(half, half);
            const __m128i delta = _mm_srai_epi32(spread, 16);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + j + 4 * k),
                             _mm_add_epi32(s[k], delta));
        }
    }
    return j;
}
#endif

}  // namespace

void blur_plane_columns(const std::uint8_t* source, std::uint8_t* target, std::uint64_t width,
                        std::uint64_t height, std::uint32_t r) {
    const WindowDivider divider = make_window_divider(2 * r + 1);
#if defined(__SSE2__)
    const VectorDivider vector = vector_divider(divider);
#endif
#if defined(__x86_64__)
    const bool wide = vector.by_float && wide_vectors();
#endif
    auto step = [&](std::uint32_t* sums, std::uint8_t* out, const std::uint8_t* leaving,
                    const std::uint8_t* entering, std::uint64_t columns) {
        std::uint64_t j = 0;
#if defined(__x86_64__)
        if (wide) j = columns_wide(sums, out, leaving, entering, columns, vector.scalar_factor);
#endif
#if defined(__SSE2__)
        if (divider.by_reciprocal) {
            j = columns_narrow(sums, out, leaving, entering, j, columns, vector);
        }
#endif
        for (; j < columns; ++j) {
            out[j] = static_cast<std::uint8_t>(divide_sum(divider, sums[j]));
            sums[j] = sums[j] - leaving[j] + entering[j];
        }
    };
    column_pass(source, target, width, height, r, step);
}

}  // namespace morvex
