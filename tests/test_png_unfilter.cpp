// The PNG reader's unfiltering, each code this processor runs, against the rule written out
// byte by byte: every filter type, RGB and RGBA, rows of 1 to 100 pixels and a few longer odd
// ones, apart from the input and in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "front_end/decoders/png_unfilter.hpp"
#include "test_support.hpp"

namespace morvex {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes unfiltered_by_the_rule(int type, const Bytes& raw, const Bytes& prev, unsigned bpp) {
    Bytes out(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const int a = i >= bpp ? out[i - bpp] : 0, b = prev[i];
        const int c = i >= bpp ? prev[i - bpp] : 0;
        const int predictor = testing::png_predictor_by_the_rule(type, a, b, c);
        out[i] = static_cast<std::uint8_t>(raw[i] + predictor);
    }
    return out;
}

std::vector<UnfilterCode> codes_here() {
    std::vector<UnfilterCode> codes = {UnfilterCode::Plain};
    for (UnfilterCode code : {UnfilterCode::Sse2, UnfilterCode::Avx2}) {
        if (static_cast<int>(code) <= static_cast<int>(unfilter_code())) codes.push_back(code);
    }
    return codes;
}

const char* name_of(UnfilterCode code) {
    return code == UnfilterCode::Plain ? "plain" : code == UnfilterCode::Sse2 ? "SSE2" : "AVX2";
}

// Noise, or bytes from a few values near each other and the ends, where Paeth's distances
// tie and the sums wrap.
Bytes random_bytes(std::size_t n, std::mt19937& rng, bool few_values) {
    static constexpr std::uint8_t kFew[] = {0, 1, 2, 3, 127, 128, 129, 253, 254, 255};
    Bytes out(n);
    for (auto& v : out) {
        v = few_values ? kFew[rng() % std::size(kFew)] : static_cast<std::uint8_t>(rng());
    }
    return out;
}

std::vector<std::size_t> pixel_counts() {
    std::vector<std::size_t> counts;
    for (std::size_t n = 1; n <= 100; ++n) counts.push_back(n);
    for (std::size_t n : {127u, 255u, 257u, 1001u, 3840u}) counts.push_back(n);
    return counts;
}

TEST(PngUnfilter, EveryCodeGivesTheRulesBytes) {
    std::mt19937 rng(7);
    for (UnfilterCode code : codes_here()) {
        for (unsigned bpp : {3u, 4u}) {
            for (std::size_t pixels : pixel_counts()) {
                for (int type = 0; type <= 4; ++type) {
                    for (bool few : {false, true}) {
                        const std::size_t n = pixels * bpp;
                        SCOPED_TRACE(std::string(name_of(code)) + " bpp " + std::to_string(bpp) +
                                     " type " + std::to_string(type) + " pixels " +
                                     std::to_string(pixels) + (few ? " few values" : ""));
                        // Exactly sized, so that the sanitizer sees a read or write beyond.
                        const Bytes raw = random_bytes(n, rng, few);
                        const Bytes prev = random_bytes(n, rng, few);
                        const Bytes want = unfiltered_by_the_rule(type, raw, prev, bpp);
                        Bytes apart(n);
                        unfilter_row(code, type, raw.data(), prev.data(), apart.data(), n, bpp);
                        ASSERT_EQ(apart, want);
                        // In place: the result one and five bytes before the filtered bytes.
                        for (std::size_t back : {1u, 5u}) {
                            Bytes shared(back, 0xAA);
                            shared.insert(shared.end(), raw.begin(), raw.end());
                            unfilter_row(code, type, shared.data() + back, prev.data(),
                                         shared.data(), n, bpp);
                            ASSERT_EQ(Bytes(shared.begin(), shared.begin() + n), want)
                                << back << " bytes back";
                        }
                    }
                }
            }
        }
    }
}

// Every left, upper and upper-left byte a, b and c, for Average and Paeth: for each a, one row
// of pixel pairs, the first of each pair unfiltering to a and the second, above which lie b
// and (above the first) c, to the prediction.
TEST(PngUnfilter, AverageAndPaethPredictAsTheRuleForEveryNeighbourhood) {
    const std::vector<UnfilterCode> codes = codes_here();
    for (unsigned bpp : {3u, 4u}) {
        for (int type : {3, 4}) {
            // Average's prediction does not depend on c: every b, with c varying beside it.
            const std::size_t cases = type == 4 ? 65536 : 256;
            const std::size_t pairs = (cases + bpp - 1) / bpp;
            const std::size_t n = 2 * pairs * bpp;
            for (int a = 0; a < 256; ++a) {
                Bytes raw(n), prev(n), want(n);
                for (std::size_t k = 0; k < pairs; ++k) {
                    for (std::size_t ch = 0; ch < bpp; ++ch) {
                        const std::size_t t = std::min(k * bpp + ch, cases - 1);
                        const std::size_t first = 2 * k * bpp + ch, second = first + bpp;
                        const int b = static_cast<int>(type == 4 ? t >> 8 : t);
                        const int c = static_cast<int>(type == 4 ? t & 255 : t * 7 % 256);
                        prev[first] = static_cast<std::uint8_t>(c);
                        prev[second] = static_cast<std::uint8_t>(b);
                        const int left = k > 0 ? want[first - bpp] : 0;
                        const int above_left = k > 0 ? prev[first - bpp] : 0;
                        raw[first] = static_cast<std::uint8_t>(
                            a - testing::png_predictor_by_the_rule(type, left, c, above_left));
                        want[first] = static_cast<std::uint8_t>(a);
                        want[second] = static_cast<std::uint8_t>(
                            testing::png_predictor_by_the_rule(type, a, b, c));
                    }
                }
                for (UnfilterCode code : codes) {
                    Bytes out(n);
                    unfilter_row(code, type, raw.data(), prev.data(), out.data(), n, bpp);
                    ASSERT_EQ(out, want)
                        << name_of(code) << " bpp " << bpp << " type " << type << " a " << a;
                }
            }
        }
    }
}

// Whole images: each row's filter type from its own byte, each row predicted from the one
// unfiltered before it, apart and in place; a filter type beyond 4 is refused.
TEST(PngUnfilter, ScanlinesGiveTheRulesImage) {
    std::mt19937 rng(11);
    for (unsigned bpp : {3u, 4u}) {
        for (std::size_t width : {1u, 2u, 5u, 33u}) {
            const std::size_t n = width * bpp;
            const std::uint32_t height = 12;
            Bytes scanlines, want;
            Bytes prev(n, 0);
            for (std::uint32_t y = 0; y < height; ++y) {
                const int type = static_cast<int>((y * 3 + width) % 5);
                const Bytes raw = random_bytes(n, rng, y % 2 == 0);
                scanlines.push_back(static_cast<std::uint8_t>(type));
                scanlines.insert(scanlines.end(), raw.begin(), raw.end());
                prev = unfiltered_by_the_rule(type, raw, prev, bpp);
                want.insert(want.end(), prev.begin(), prev.end());
            }
            SCOPED_TRACE("bpp " + std::to_string(bpp) + " width " + std::to_string(width));
            Bytes apart(n * height);
            ASSERT_TRUE(unfilter_scanlines(scanlines.data(), apart.data(), n, height, bpp));
            EXPECT_EQ(apart, want);
            Bytes in_place = scanlines;
            ASSERT_TRUE(unfilter_scanlines(in_place.data(), in_place.data(), n, height, bpp));
            EXPECT_EQ(Bytes(in_place.begin(), in_place.begin() + n * height), want);

            Bytes bad = scanlines;
            bad[(height - 1) * (n + 1)] = 5;
            EXPECT_FALSE(unfilter_scanlines(bad.data(), bad.data(), n, height, bpp));
        }
    }
}

}  // namespace
}  // namespace morvex
