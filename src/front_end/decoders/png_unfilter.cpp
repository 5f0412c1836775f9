#include "front_end/decoders/png_unfilter.hpp"

#include <cstring>

#include "effects/byte_buffer.hpp"
#include "front_end/base/png_predictors.hpp"

namespace morvex {
namespace {

// Each byte is the filtered byte plus its predictor modulo 256, the format's rule: the 8-bit
// wrapping here and in the vector loops is kept on purpose and pinned bit for bit by
// PngUnfilter.EveryCodeGivesTheRulesBytes and, against libspng, by
// PngFastPath.PlainFilesDecodeAsTheUsualDecoderDoes. Every output byte is written only after
// every raw byte at or before its position has been read.
template <unsigned kBpp>
void unfilter_plain(int type, const std::uint8_t* raw, const std::uint8_t* prev, std::uint8_t* out,
                    std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t a = i >= kBpp ? out[i - kBpp] : 0;
        const std::uint8_t c = i >= kBpp ? prev[i - kBpp] : 0;
        const std::uint8_t b = prev[i];
        int predictor = 0;
        switch (type) {
            case 1:
                predictor = a;
                break;
            case 2:
                predictor = b;
                break;
            case 3:
                predictor = average_predictor(a, b);
                break;
            case 4:
                predictor = paeth_predictor(a, b, c);
                break;
            default:
                break;
        }
        out[i] = static_cast<std::uint8_t>(raw[i] + predictor);
    }
}

#if defined(__SSE2__)
inline __m128i load4(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
inline void store4(std::uint8_t* p, __m128i v) {
    const std::int32_t bytes = _mm_cvtsi128_si32(v);
    std::memcpy(p, &bytes, 4);
}

// Four-byte pixels, one at a time for the filters that depend on the pixel before.
void unfilter_rgba(int type, const std::uint8_t* raw, const std::uint8_t* prev, std::uint8_t* out,
                   std::size_t n) {
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = 0;
    switch (type) {
        case 1: {
            __m128i a = zero;
            for (; i < n; i += 4) {
                a = _mm_add_epi8(load4(raw + i), a);
                store4(out + i, a);
            }
            return;
        }
        case 2:
            for (; i + 16 <= n; i += 16) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + i));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi8(x, b));
            }
            for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(raw[i] + prev[i]);
            return;
        case 3: {
            __m128i a = zero;
            for (; i < n; i += 4) {
                a = _mm_add_epi8(load4(raw + i), average_predictor_epu8(a, load4(prev + i)));
                store4(out + i, a);
            }
            return;
        }
        case 4: {
            __m128i a = zero, c = zero;  // in 16-bit lanes
            for (; i < n; i += 4) {
                const __m128i b = _mm_unpacklo_epi8(load4(prev + i), zero);
                const __m128i predictor = paeth_predictor_epi16(a, b, c);
                const __m128i x = _mm_unpacklo_epi8(load4(raw + i), zero);
                a = _mm_and_si128(_mm_add_epi16(x, predictor), _mm_set1_epi16(0xff));
                store4(out + i, _mm_packus_epi16(a, zero));
                c = b;
            }
            return;
        }
        default:
            std::memmove(out, raw, n);
            return;
    }
}
#endif

}  // namespace

UnfilterCode unfilter_code() {
#if defined(__SSE2__)
    return UnfilterCode::Sse2;
#else
    return UnfilterCode::Plain;
#endif
}

void unfilter_row(UnfilterCode code, int type, const std::uint8_t* raw, const std::uint8_t* prev,
                  std::uint8_t* out, std::size_t n, unsigned bpp) {
#if defined(__SSE2__)
    if (code != UnfilterCode::Plain && bpp == 4) return unfilter_rgba(type, raw, prev, out, n);
#else
    (void)code;
#endif
    if (bpp == 4) return unfilter_plain<4>(type, raw, prev, out, n);
    unfilter_plain<3>(type, raw, prev, out, n);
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
