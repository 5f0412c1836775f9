#pragma once
// The predictors of the PNG filters Average and Paeth from the bytes to the left (a), above
// (b) and above-left (c), for the writer's filters and the reader's unfiltering alike. With
// SSE2 also sixteen Averages in bytes and eight Paeth predictions in 16-bit lanes, and for
// AVX2 callers 32 of each in bytes, the same bit for bit.

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvex {

inline std::uint8_t average_predictor(std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>((a + b) >> 1);
}

// Whichever of a, b and c is nearest to a + b - c; ties go to a, then b. Branchless and in
// 16-bit arithmetic, which is wide enough and lets loops vectorise.
inline std::uint8_t paeth_predictor(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    std::int16_t pa = static_cast<std::int16_t>(b - c);
    std::int16_t pb = static_cast<std::int16_t>(a - c);
    std::int16_t pc = static_cast<std::int16_t>(pa + pb);
    pa = pa < 0 ? static_cast<std::int16_t>(-pa) : pa;
    pb = pb < 0 ? static_cast<std::int16_t>(-pb) : pb;
    pc = pc < 0 ? static_cast<std::int16_t>(-pc) : pc;
    const std::uint8_t bc = pb <= pc ? b : c;
    const bool nearest_a = (pa <= pb) & (pa <= pc);  // no short circuit: no branch
    return nearest_a ? a : bc;
}

#if defined(__SSE2__)
// floor((a + b) / 2) in each byte, from the rounded-up mean.
inline __m128i average_predictor_epu8(__m128i a, __m128i b) {
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// paeth_predictor in each of eight 16-bit lanes holding a byte's value.
inline __m128i paeth_predictor_epi16(__m128i a, __m128i b, __m128i c) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i dpa = _mm_sub_epi16(b, c), dpb = _mm_sub_epi16(a, c);
    const __m128i dpc = _mm_add_epi16(dpa, dpb);
    const auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
    const __m128i pa = abs16(dpa), pb = abs16(dpb), pc = abs16(dpc);
    // b where pb <= pc, else c; then a where pa <= pb and pa <= pc.
    const __m128i take_c = _mm_cmpgt_epi16(pb, pc);
    const __m128i bc = _mm_or_si128(_mm_and_si128(take_c, c), _mm_andnot_si128(take_c, b));
    const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    return _mm_or_si128(_mm_and_si128(not_a, bc), _mm_andnot_si128(not_a, a));
}
#endif

#if defined(__x86_64__)
[[gnu::target("avx2")]] inline __m256i average_predictor_epu8_wide(__m256i a, __m256i b) {
    return _mm256_sub_epi8(_mm256_avg_epu8(a, b),
                           _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
}

// All ones in the bytes where x <= y, unsigned.
[[gnu::target("avx2")]] inline __m256i at_most_epu8_wide(__m256i x, __m256i y) {
    return _mm256_cmpeq_epi8(_mm256_min_epu8(x, y), x);
}

// paeth_predictor in each of 32 bytes. The distances |b - c| and |a - c| fit a byte; |a + b -
// 2c| is their sum where a - c and b - c have the same sign and their difference otherwise,
// the sum saturating at 255, which changes no comparison, since both other distances are at
// most 255 and neither exceeds the sum.
[[gnu::target("avx2")]] inline __m256i paeth_predictor_epu8_wide(__m256i a, __m256i b, __m256i c) {
    const __m256i max_ac = _mm256_max_epu8(a, c), max_bc = _mm256_max_epu8(b, c);
    const __m256i pa = _mm256_sub_epi8(max_bc, _mm256_min_epu8(b, c));
    const __m256i pb = _mm256_sub_epi8(max_ac, _mm256_min_epu8(a, c));
    const __m256i opposite =
        _mm256_xor_si256(_mm256_cmpeq_epi8(max_ac, a), _mm256_cmpeq_epi8(max_bc, b));
    const __m256i difference = _mm256_sub_epi8(_mm256_max_epu8(pa, pb), _mm256_min_epu8(pa, pb));
    const __m256i pc = _mm256_blendv_epi8(_mm256_adds_epu8(pa, pb), difference, opposite);
    const __m256i bc = _mm256_blendv_epi8(c, b, at_most_epu8_wide(pb, pc));
    return _mm256_blendv_epi8(
        bc, a, _mm256_and_si256(at_most_epu8_wide(pa, pb), at_most_epu8_wide(pa, pc)));
}
#endif

}  // namespace morvex
