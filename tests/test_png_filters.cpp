// The PNG writer's adaptive filtering against the rule written out byte by byte: each row gets
// the filter of lowest score (the filtered bytes summed as signed magnitudes), the first of
// equal scores winning.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "effects/cpu_features.hpp"
#include "front_end/base/png_predictors.hpp"
#include "front_end/png/png_output.hpp"
#include "test_support.hpp"

namespace morvex {
namespace {

// Type 4 is Paeth, with a the byte to the left, b the one above and c the upper left. The
// prediction is one of these three, so the cast to a byte loses nothing.
std::uint8_t paeth_by_the_rule(int a, int b, int c) {
    return static_cast<std::uint8_t>(testing::png_predictor_by_the_rule(4, a, b, c));
}

// The shared predictors, scalar and in vectors, for every a, b and c.
TEST(PngPredictors, EveryInputGivesTheRulesPrediction) {
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const auto ua = static_cast<std::uint8_t>(a), ub = static_cast<std::uint8_t>(b);
            ASSERT_EQ(average_predictor(ua, ub), (a + b) / 2) << a << " " << b;
            // Eight consecutive values of c share one vector of 16-bit lanes, so c steps by 8 and
            // k fills the gap: the last round takes 248 to 255. Builds without SSE2 walk the same
            // loop for the scalar predictor alone.
            for (int c = 0; c < 256; c += 8) {
#if defined(__SSE2__)
                std::uint16_t lanes[8];
                const __m128i va = _mm_set1_epi16(static_cast<short>(a));
                const __m128i vb = _mm_set1_epi16(static_cast<short>(b));
                const __m128i vc = _mm_setr_epi16(
                    static_cast<short>(c), static_cast<short>(c + 1), static_cast<short>(c + 2),
                    static_cast<short>(c + 3), static_cast<short>(c + 4), static_cast<short>(c + 5),
                    static_cast<short>(c + 6), static_cast<short>(c + 7));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes),
                                 paeth_predictor_epi16(va, vb, vc));
#endif
                for (int k = 0; k < 8; ++k) {
                    const std::uint8_t want = paeth_by_the_rule(a, b, c + k);
                    ASSERT_EQ(paeth_predictor(ua, ub, static_cast<std::uint8_t>(c + k)), want)
                        << a << " " << b << " " << c + k;
#if defined(__SSE2__)
                    // The whole 16-bit lane is compared, so a right low byte with anything left in
                    // the high byte fails too.
                    ASSERT_EQ(lanes[k], want) << a << " " << b << " " << c + k;
#endif
                }
            }
        }
    }
#if defined(__SSE2__)
    alignas(16) std::uint8_t x[16], y[16], mean[16];
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; b += 16) {
            for (int k = 0; k < 16; ++k) {
                x[k] = static_cast<std::uint8_t>(a);
                y[k] = static_cast<std::uint8_t>(b + k);
            }
            _mm_store_si128(reinterpret_cast<__m128i*>(mean),
                            average_predictor_epu8(_mm_load_si128(reinterpret_cast<__m128i*>(x)),
                                                   _mm_load_si128(reinterpret_cast<__m128i*>(y))));
            // PNG's Average rounds down: a = 1 and b + k = 2 must give 1, where an average that
            // rounds up, as SSE2's own byte average does, gives 2.
            for (int k = 0; k < 16; ++k) ASSERT_EQ(mean[k], (a + b + k) / 2) << a << " " << b + k;
        }
    }
#endif
}

#if defined(__x86_64__)
// The 32-byte predictors for every a, b and c: c runs along the lanes.
[[gnu::target("avx2")]] void check_wide_predictors() {
    alignas(32) std::uint8_t cs[32], paeth[32], mean[32];
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const __m256i va = _mm256_set1_epi8(static_cast<char>(a));
            const __m256i vb = _mm256_set1_epi8(static_cast<char>(b));
            for (int c = 0; c < 256; c += 32) {
                for (int k = 0; k < 32; ++k) cs[k] = static_cast<std::uint8_t>(c + k);
                const __m256i vc = _mm256_load_si256(reinterpret_cast<const __m256i*>(cs));
                _mm256_store_si256(reinterpret_cast<__m256i*>(paeth),
                                   paeth_predictor_epu8_wide(va, vb, vc));
                _mm256_store_si256(reinterpret_cast<__m256i*>(mean),
                                   average_predictor_epu8_wide(va, vc));
                for (int k = 0; k < 32; ++k) {
                    ASSERT_EQ(paeth[k], paeth_by_the_rule(a, b, c + k))
                        << a << " " << b << " " << c + k;
                    ASSERT_EQ(mean[k], (a + c + k) / 2) << a << " " << c + k;
                }
            }
        }
    }
}

// The check sits in a function of its own because its target attribute lets that function alone
// use AVX2 instructions. The processor test has to come before the call, as a processor without
// them would stop on an illegal instruction.
TEST(PngPredictors, WideVectorsGiveTheRulesPredictionForEveryInput) {
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this processor";
    check_wide_predictors();
}
#endif

// Returns what filter_scanlines must produce: for each row one byte with the filter type, then the
// row's width * 4 filtered bytes, without padding. A row of 2 pixels thus takes 9 bytes.
std::vector<std::uint8_t> filtered_by_the_rule(const Rgba8Image& image) {
    const std::size_t n = std::size_t{image.width} * 4;
    std::vector<std::uint8_t> out;
    const std::vector<std::uint8_t> zeros(n, 0);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* cur = image.pixels.data() + y * n;
        // The row above the first counts as zeros; cur - n would point before the pixels there.
        const std::uint8_t* prev = y > 0 ? cur - n : zeros.data();
        std::vector<std::uint8_t> rows[5];
        long score[5] = {0, 0, 0, 0, 0};
        for (int f = 0; f < 5; ++f) {
            for (std::size_t i = 0; i < n; ++i) {
                const int x = cur[i], b = prev[i];
                const int a = i >= 4 ? cur[i - 4] : 0, c = i >= 4 ? prev[i - 4] : 0;
                const int predictor = testing::png_predictor_by_the_rule(f, a, b, c);
                // The difference is kept modulo 256: x = 3 with a prediction of 5 gives 254, which
                // the signed reading below takes as -2 and scores as 2.
                const auto v = static_cast<std::uint8_t>(x - predictor);
                rows[f].push_back(v);
                score[f] += std::abs(static_cast<int>(static_cast<std::int8_t>(v)));
            }
        }
        int best = 0;
        // Strictly less keeps the lower type on a tie. In the first row, where the row above is
        // zeros, Up filters to the same bytes as None and so cannot replace it.
        for (int f = 1; f < 5; ++f) {
            if (score[f] < score[best]) best = f;
        }
        out.push_back(static_cast<std::uint8_t>(best));
        out.insert(out.end(), rows[best].begin(), rows[best].end());
    }
    return out;
}

// Noise, flat runs, gradients and pixels alternating between near values: each filter wins
// somewhere, and ties occur on flat rows.
Rgba8Image test_image(std::uint32_t w, std::uint32_t h, int kind, std::mt19937& rng) {
    Rgba8Image image = blank_image(w, h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = image.pixels.data() + (std::size_t{y} * w + x) * 4;
            for (int k = 0; k < 4; ++k) {
                std::uint8_t v = 0;
                // The pattern changes every three rows, so the 17 rows of the filter test run
                // through all five kinds, and the row after a change is predicted from a row of
                // another pattern.
                switch ((kind + y / 3) % 5) {
                    case 0:
                        v = rng() & 0xff;
                        break;
                    case 1:
                        // Neighbouring channels hold opposite extremes that swap every seven
                        // pixels. At a swap 255 - 0 is 255, or -1 as a signed byte, so even the
                        // largest jump scores only 1.
                        v = (x / 7 + k) % 2 ? 255 : 0;
                        break;
                    case 2:
                        v = static_cast<std::uint8_t>(x * 3 + y * 5 + k);
                        break;
                    case 3:
                        v = static_cast<std::uint8_t>(128 + (rng() % 5) - 2);
                        break;
                    default:
                        v = static_cast<std::uint8_t>(y * 11 + k);
                        break;
                }
                p[k] = v;
            }
        }
    }
    return image;
}

// Each test runs with the vector width the processor allows and again with SSE2 alone.
class PngFilters : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { allow_wide_vectors(GetParam()); }
    // The setting outlives the fixture, so it goes back to true here; otherwise tests run later in
    // the same process would inherit the narrow width.
    void TearDown() override { allow_wide_vectors(true); }
};

INSTANTIATE_TEST_SUITE_P(Widths, PngFilters, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Wide" : "Narrow"; });

TEST_P(PngFilters, EveryRowTakesTheFilterOfLowestScore) {
    std::mt19937 rng(2);
    // 4 and 8 pixels are exactly 16 and 32 bytes, with widths just below and above them to leave
    // partial vectors; a row of one pixel has no left neighbour at all.
    for (std::uint32_t w : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 13u, 64u, 301u}) {
        for (int kind = 0; kind < 5; ++kind) {
            SCOPED_TRACE("width " + std::to_string(w) + " kind " + std::to_string(kind));
            const Rgba8Image image = test_image(w, 17, kind, rng);
            const ByteBuffer filtered = filter_scanlines(image);
            const std::vector<std::uint8_t> expected = filtered_by_the_rule(image);
            ASSERT_EQ(filtered.size, expected.size());
            EXPECT_EQ(0, std::memcmp(filtered.data(), expected.data(), expected.size()));
        }
    }
}

TEST_P(PngFilters, ConsumedImageGivesTheSameFile) {
    // Small images come from the C heap, large ones are mapped; the larger ones reach the
    // compressor in several runs of rows.
    std::mt19937 rng(6);
    for (const auto& [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {1, 1}, {3, 2}, {301, 40}, {1200, 1000}, {1961, 1129}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        Rgba8Image image = test_image(w, h, static_cast<int>(w % 5), rng);
        // The borrowing call comes first because the second takes the image by move, after which
        // its pixels are not used again.
        const auto expected = encode_png(static_cast<const Rgba8Image&>(image));
        const auto consumed = encode_png(std::move(image));
        ASSERT_TRUE(expected);
        ASSERT_TRUE(consumed);
        const auto consumed_bytes = byte_span(consumed.value());
        const auto expected_bytes = byte_span(expected.value());
        // With both ends given, std::equal also compares the lengths, so a file that is only a
        // prefix of the other fails.
        EXPECT_TRUE(std::equal(consumed_bytes.begin(), consumed_bytes.end(), expected_bytes.begin(),
                               expected_bytes.end()));
    }
}

}  // namespace
}  // namespace morvex
