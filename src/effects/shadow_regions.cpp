/*
 * Splits the canvas into rectangles that need a shadow, leaving out long runs of wholly opaque
 * image rows. A per-row opacity test, vectorised under SSE2, yields the kind of flags that the
 * splitter takes. The splitter turns long runs of set flags into canvas row ranges, then walks
 * them top to bottom, emitting the full-width band above each run, its two side margins and
 * finally the band below the last.
 */
#include "effects/shadow_regions.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvex {

bool all_opaque(const std::uint8_t* pixels, std::uint64_t w) {
    std::uint64_t x = 0;
#if defined(__SSE2__)
    // Sixty-four pixels at a time: their alpha bytes ANDed together stay 255 only if all are.
    const __m128i colour_bits = _mm_set1_epi32(0x00ffffff);
    const __m128i ones = _mm_set1_epi32(-1);
    for (; x + 64 <= w; x += 64) {
        __m128i all = ones;
        for (int k = 0; k < 16; ++k) {
            all = _mm_and_si128(
                all, _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + (x + 4 * k) * 4)));
        }
        // Setting the colour bits first means a lane equals all ones exactly when its ANDed alpha
        // is 255.
        const __m128i opaque = _mm_cmpeq_epi32(_mm_or_si128(all, colour_bits), ones);
        if (_mm_movemask_epi8(opaque) != 0xffff) return false;
    }
#endif
    for (; x < w; ++x) {
        if (pixels[x * 4 + 3] != 255) return false;
    }
    return true;
}

namespace {

PixelRect widened(const PixelRect& r, std::uint64_t by, const ShadowMargins& m) {
    // Comparing before subtracting keeps the unsigned edge from wrapping: x0 = 3 widened by 10
    // gives 0.
    return PixelRect{r.x0 > by ? r.x0 - by : 0, r.y0 > by ? r.y0 - by : 0,
                     std::min<std::uint64_t>(r.x1 + by, m.canvas_width),
                     std::min<std::uint64_t>(r.y1 + by, m.canvas_height)};
}

// The canvas rows [begin, end) of the runs of wholly opaque image rows longer than `longer`.
struct RowRun {
    std::uint64_t begin, end;
};

std::vector<RowRun> opaque_runs(const std::vector<bool>& opaque_rows, std::uint64_t top,
                                std::uint64_t longer) {
    std::vector<RowRun> runs;
    std::uint64_t start = 0;
    // Goes one past the last row so that a run reaching the image's bottom is closed too.
    for (std::uint64_t y = 0; y <= opaque_rows.size(); ++y) {
        if (y < opaque_rows.size() && opaque_rows[y]) continue;
        if (y - start > longer) runs.push_back(RowRun{top + start, top + y});
        start = y + 1;
    }
    return runs;
}

}  // namespace

std::vector<ShadowRegion> shadow_regions(const std::vector<bool>& opaque_rows,
                                         std::uint64_t image_width, const ShadowMargins& m) {
    const std::uint64_t reach = 2 * std::uint64_t{m.pad};
    const std::uint64_t cw = m.canvas_width;
    std::vector<ShadowRegion> regions;
    auto add = [&](PixelRect shows) {
        if (shows.x1 > shows.x0 && shows.y1 > shows.y0) {
            regions.push_back(ShadowRegion{shows, widened(shows, reach, m)});
        }
    };
    // Beside a narrower image the margins' reads would overlap: the rows are taken whole.
    std::vector<RowRun> runs;
    // With pad 5, reach is 10 and a run needs at least 21 rows, so the reads of the bands above
    // and below it cannot meet.
    if (image_width > 2 * reach) runs = opaque_runs(opaque_rows, m.top, 2 * reach);
    const std::uint64_t image_end = m.left + image_width;
    std::uint64_t y = 0;
    for (const RowRun& run : runs) {
        add(PixelRect{0, y, cw, run.begin});
        add(PixelRect{0, run.begin, m.left, run.end});
        add(PixelRect{image_end, run.begin, cw, run.end});
        y = run.end;
    }
    // With no runs y is still 0, and this one region is the whole canvas.
    add(PixelRect{0, y, cw, m.canvas_height});
    return regions;
}

}  // namespace morvex
