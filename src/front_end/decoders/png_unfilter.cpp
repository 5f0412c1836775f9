#include "front_end/decoders/png_unfilter.hpp"

#include <cstring>

#include "effects/byte_buffer.hpp"
#include "effects/cpu_features.hpp"
#include "front_end/base/png_predictors.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace morvex {
namespace {

// Each byte is the filtered byte plus its predictor modulo 256, the format's rule: the 8-bit
// wrapping here and in the vector loops is kept on purpose and pinned bit for bit by the
// PngUnfilter tests (every code against the rule, Average and Paeth for every neighbourhood)
// and, against libspng, by PngFastPath.PlainFilesDecodeAsTheUsualDecoderDoes. Every output
// byte is written only after every raw byte at or before its position has been read.
template <unsigned kBpp, int kType>
void unfilter_plain(const std::uint8_t* raw, const std::uint8_t* prev, std::uint8_t* out,
                    std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t a = i >= kBpp ? out[i - kBpp] : 0;
        const std::uint8_t c = i >= kBpp ? prev[i - kBpp] : 0;
        const std::uint8_t b = prev[i];
        std::uint8_t predictor = 0;
        if constexpr (kType == 1) predictor = a;
        if constexpr (kType == 2) predictor = b;
        if constexpr (kType == 3) predictor = average_predictor(a, b);
        if constexpr (kType == 4) predictor = paeth_predictor(a, b, c);
        out[i] = static_cast<std::uint8_t>(raw[i] + predictor);
    }
}

template <unsigned kBpp>
void unfilter_plain(int type, const std::uint8_t* raw, const std::uint8_t* prev, std::uint8_t* out,
                    std::size_t n) {
    switch (type) {
        case 1:
            return unfilter_plain<kBpp, 1>(raw, prev, out, n);
        case 2:
            return unfilter_plain<kBpp, 2>(raw, prev, out, n);
        case 3:
            return unfilter_plain<kBpp, 3>(raw, prev, out, n);
        case 4:
            return unfilter_plain<kBpp, 4>(raw, prev, out, n);
        default:
            std::memmove(out, raw, n);
    }
}

#if defined(__SSE2__)
// A pixel in the low bytes of a register. All but a row's last pixel move four bytes; of a
// three-byte pixel the fourth is the next pixel's first, read with this one, and written
// (wrong) to the next pixel's place, which the next pixel then writes, or, in place, to a raw
// byte already read. The last pixel moves exactly its own bytes, so that nothing beyond the
// row is touched.
template <unsigned kBpp>
inline __m128i load_pixel(const std::uint8_t* p, bool last) {
    std::int32_t v = 0;
    std::memcpy(&v, p, last ? kBpp : 4);
    return _mm_cvtsi32_si128(v);
}

template <unsigned kBpp>
inline void store_pixel(std::uint8_t* p, __m128i pixel, bool last) {
    const std::int32_t v = _mm_cvtsi128_si32(pixel);
    std::memcpy(p, &v, last ? kBpp : 4);
}

// Runs `step(x, b)` for the pixels of a row in order, with the filtered pixel x and the
// pixel above b in the low bytes of registers; it returns the unfiltered pixel.
template <unsigned kBpp, class Step>
inline void each_pixel(const std::uint8_t* raw, const std::uint8_t* prev, std::uint8_t* out,
                       std::size_t n, Step step) {
    std::size_t i = 0;
    for (; i + kBpp < n; i += kBpp) {
        store_pixel<kBpp>(out + i,
                          step(load_pixel<kBpp>(raw + i, false), load_pixel<kBpp>(prev + i, false)),
                          false);
    }
    store_pixel<kBpp>(
        out + i, step(load_pixel<kBpp>(raw + i, true), load_pixel<kBpp>(prev + i, true)), true);
}

// Sub from byte `i` on, `a` holding the pixel before it in its low bytes.
template <unsigned kBpp>
inline void unfilter_sub_from(std::size_t i, __m128i a, const std::uint8_t* raw,
                              const std::uint8_t* prev, std::uint8_t* out, std::size_t n) {
    if (i == n) return;
    each_pixel<kBpp>(raw + i, prev + i, out + i, n - i,
                     [&](__m128i x, __m128i) { return a = _mm_add_epi8(x, a); });
}

// Sub: four-byte pixels four at a time, prefix sums of the pixels in two shifts plus the pixel
// before the four in every lane; three-byte ones one at a time (unfilter_sub_rgb_avx2 does
// them four at a time).
template <unsigned kBpp>
inline void unfilter_sub(const std::uint8_t* raw, const std::uint8_t* prev, std::uint8_t* out,
                         std::size_t n) {
    __m128i a = _mm_setzero_si128();
    std::size_t i = 0;
    if constexpr (kBpp == 4) {
        for (; i + 16 <= n; i += 16) {
            __m128i sums = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + i));
            sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 4));
            sums = _mm_add_epi8(_mm_add_epi8(sums, _mm_slli_si128(sums, 8)), a);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), sums);
            a = _mm_shuffle_epi32(sums, 0xFF);
        }
    }
    unfilter_sub_from<kBpp>(i, a, raw, prev, out, n);
}

inline void unfilter_up(const std::uint8_t* raw, const std::uint8_t* prev, std::uint8_t* out,
                        std::size_t n) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi8(x, b));
    }
    for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(raw[i] + prev[i]);
}

// Average in complements: with ~v = 255 - v, x + floor((a + b) / 2) is ~(avg(~a, ~b) - x),
// avg rounding up, so the complement of each pixel is two steps from the one before.
template <unsigned kBpp>
inline void unfilter_average(const std::uint8_t* raw, const std::uint8_t* prev, std::uint8_t* out,
                             std::size_t n) {
    const __m128i ones = _mm_set1_epi8(-1);
    __m128i not_a = ones;
    each_pixel<kBpp>(raw, prev, out, n, [&](__m128i x, __m128i b) {
        not_a = _mm_sub_epi8(_mm_avg_epu8(not_a, _mm_xor_si128(b, ones)), x);
        return _mm_xor_si128(not_a, ones);
    });
}

// Paeth in 16-bit lanes through the shared predictor.
template <unsigned kBpp>
void unfilter_paeth_sse2(const std::uint8_t* raw, const std::uint8_t* prev, std::uint8_t* out,
                         std::size_t n) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero, c = zero;
    each_pixel<kBpp>(raw, prev, out, n, [&](__m128i x, __m128i b8) {
        const __m128i b = _mm_unpacklo_epi8(b8, zero);
        const __m128i predictor = paeth_predictor_epi16(a, b, c);
        a = _mm_and_si128(_mm_add_epi16(_mm_unpacklo_epi8(x, zero), predictor),
                          _mm_set1_epi16(0xff));
        c = b;
        return _mm_packus_epi16(a, zero);
    });
}

template <unsigned kBpp>
void unfilter_sse2(int type, const std::uint8_t* raw, const std::uint8_t* prev, std::uint8_t* out,
                   std::size_t n) {
    switch (type) {
        case 1:
            return unfilter_sub<kBpp>(raw, prev, out, n);
        case 2:
            return unfilter_up(raw, prev, out, n);
        case 3:
            return unfilter_average<kBpp>(raw, prev, out, n);
        case 4:
            return unfilter_paeth_sse2<kBpp>(raw, prev, out, n);
        default:
            std::memmove(out, raw, n);
    }
}
#endif

#if defined(__x86_64__)
// Paeth with the unfiltered pixel chosen instead of the predictor, in 16-bit lanes: x + a,
// x + b, x + c and |b - c| are formed before the pixel to the left is known, which then
// reaches the next pixel through six steps (a - c, its sum with b - c, a magnitude, a
// comparison, two blends) instead of ten.
template <unsigned kBpp>
[[gnu::target("avx2"), gnu::flatten]] void unfilter_paeth_avx2(const std::uint8_t* raw,
                                                               const std::uint8_t* prev,
                                                               std::uint8_t* out, std::size_t n) {
    const __m128i low_byte = _mm_set1_epi16(0xff);
    __m128i a = _mm_setzero_si128(), c = a, c8 = a;  // a and c in 16-bit lanes, c8 in bytes
    each_pixel<kBpp>(
        raw, prev, out, n, [&](__m128i x8, __m128i b8) __attribute__((target("avx2"))) {
            const __m128i x = _mm_cvtepu8_epi16(x8), b = _mm_cvtepu8_epi16(b8);
            const __m128i b_minus_c = _mm_sub_epi16(b, c);
            const __m128i pa = _mm_abs_epi16(b_minus_c);
            const __m128i xb = _mm_cvtepu8_epi16(_mm_add_epi8(x8, b8));
            const __m128i xc = _mm_cvtepu8_epi16(_mm_add_epi8(x8, c8));
            const __m128i a_minus_c = _mm_sub_epi16(a, c);
            const __m128i pb = _mm_abs_epi16(a_minus_c);
            const __m128i pc = _mm_abs_epi16(_mm_add_epi16(a_minus_c, b_minus_c));
            const __m128i xa = _mm_and_si128(_mm_add_epi16(x, a), low_byte);
            const __m128i xbc = _mm_blendv_epi8(xb, xc, _mm_cmpgt_epi16(pb, pc));
            a = _mm_blendv_epi8(xa, xbc, _mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc)));
            c = b;
            c8 = b8;
            return _mm_packus_epi16(a, a);
        });
}

// Sub for three-byte pixels four at a time, as unfilter_sub does with four-byte ones: twelve
// bytes of each sixteen read, exactly twelve written.
[[gnu::target("avx2")]] void unfilter_sub_rgb_avx2(const std::uint8_t* raw,
                                                   const std::uint8_t* prev, std::uint8_t* out,
                                                   std::size_t n) {
    const __m128i last_pixel =
        _mm_setr_epi8(9, 10, 11, 9, 10, 11, 9, 10, 11, 9, 10, 11, 9, 10, 11, 9);
    __m128i a = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 12) {
        __m128i sums = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + i));
        sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 3));
        sums = _mm_add_epi8(_mm_add_epi8(sums, _mm_slli_si128(sums, 6)), a);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), sums);
        const std::int32_t high = _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
        std::memcpy(out + i + 8, &high, 4);
        a = _mm_shuffle_epi8(sums, last_pixel);
    }
    unfilter_sub_from<3>(i, a, raw, prev, out, n);
}

// The same loops as unfilter_sse2, built for AVX2, with the shorter Paeth.
template <unsigned kBpp>
[[gnu::target("avx2")]] void unfilter_avx2(int type, const std::uint8_t* raw,
                                           const std::uint8_t* prev, std::uint8_t* out,
                                           std::size_t n) {
    switch (type) {
        case 1:
            if constexpr (kBpp == 3) return unfilter_sub_rgb_avx2(raw, prev, out, n);
            return unfilter_sub<kBpp>(raw, prev, out, n);
        case 2:
            return unfilter_up(raw, prev, out, n);
        case 3:
            return unfilter_average<kBpp>(raw, prev, out, n);
        case 4:
            return unfilter_paeth_avx2<kBpp>(raw, prev, out, n);
        default:
            std::memmove(out, raw, n);
    }
}
#endif

}  // namespace

UnfilterCode unfilter_code() {
#if defined(__x86_64__)
    return wide_vectors() ? UnfilterCode::Avx2 : UnfilterCode::Sse2;
#elif defined(__SSE2__)
    return UnfilterCode::Sse2;
#else
    return UnfilterCode::Plain;
#endif
}

void unfilter_row(UnfilterCode code, int type, const std::uint8_t* raw, const std::uint8_t* prev,
                  std::uint8_t* out, std::size_t n, unsigned bpp) {
    if (n == 0) return;
    switch (code) {
#if defined(__x86_64__)
        case UnfilterCode::Avx2:
            return bpp == 4 ? unfilter_avx2<4>(type, raw, prev, out, n)
                            : unfilter_avx2<3>(type, raw, prev, out, n);
#endif
#if defined(__SSE2__)
        case UnfilterCode::Sse2:
            return bpp == 4 ? unfilter_sse2<4>(type, raw, prev, out, n)
                            : unfilter_sse2<3>(type, raw, prev, out, n);
#endif
        default:
            return bpp == 4 ? unfilter_plain<4>(type, raw, prev, out, n)
                            : unfilter_plain<3>(type, raw, prev, out, n);
    }
}

bool unfilter_scanlines(const std::uint8_t* scanlines, std::uint8_t* out, std::size_t row_bytes,
                        std::uint32_t height, unsigned bpp) {
    const UnfilterCode code = unfilter_code();
    const ByteBuffer zero_row = zeroed_bytes(row_bytes);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* line = scanlines + std::size_t{y} * (row_bytes + 1);
        const int type = line[0];
        if (type > 4) return false;
        std::uint8_t* row = out + std::size_t{y} * row_bytes;
        const std::uint8_t* prev = y > 0 ? row - row_bytes : zero_row.data();
        unfilter_row(code, type, line + 1, prev, row, row_bytes, bpp);
    }
    return true;
}

}  // namespace morvex
