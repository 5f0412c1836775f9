#include "effects/drop_shadow.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "effects/box_blur.hpp"
#include "effects/effect_limits.hpp"
#include "effects/internal_check.hpp"
#include "effects/pixel_conversions.hpp"
#include "effects/plane_blur.hpp"
#include "effects/rasteriser.hpp"
#include "effects/shadow_regions.hpp"
#include "effects/window_sums.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvex {

namespace {

// The margins with their sums taken exactly, before any 32-bit limit applies.
struct ExactMargins {
    std::uint64_t pad, left, top, right, bottom, canvas_width, canvas_height;
};

std::uint64_t narrowed_by(std::uint64_t pad, std::uint64_t part) {
    return pad > part ? pad - part : 0;
}

ExactMargins exact_margins(std::uint32_t width, std::uint32_t height, float blur, float dx,
                           float dy) {
    const std::uint64_t pad = saturating_u32(std::ceil(blur));
    const std::uint64_t leftward = saturating_u32(std::fmax(-dx, 0.0f));
    const std::uint64_t rightward = saturating_u32(std::fmax(dx, 0.0f));
    const std::uint64_t upward = saturating_u32(std::fmax(-dy, 0.0f));
    const std::uint64_t downward = saturating_u32(std::fmax(dy, 0.0f));
    ExactMargins m{};
    m.pad = pad;
    m.left = narrowed_by(pad, leftward);
    m.top = narrowed_by(pad, upward);
    m.right = pad + rightward;
    m.bottom = pad + downward;
    m.canvas_width = width + m.left + m.right;
    m.canvas_height = height + m.top + m.bottom;
    return m;
}

std::optional<std::string> margin_limit(const char* side, std::uint64_t margin) {
    if (margin <= UINT32_MAX) return std::nullopt;
    return std::string(side) + " margin of " + std::to_string(margin) +
           " pixels is beyond 4294967295";
}

}  // namespace

// Both conversions saturate on purpose: the margins and the shadow's place follow from them bit
// for bit, pinned by ShadowMargins.SaturatingConversions and
// ShadowMargins.WorkedExampleAndEdgeCases.
std::uint32_t saturating_u32(float value) {
    if (!(value > 0.0f)) return 0;  // NaN, zero and below
    if (value >= 4294967296.0f) return UINT32_MAX;
    return static_cast<std::uint32_t>(value);
}

std::int32_t saturating_i32(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.0f) return INT32_MAX;
    if (value < -2147483648.0f) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

ShadowMargins shadow_margins(std::uint32_t width, std::uint32_t height, float shadow_blur_radius,
                             float shadow_offset_x, float shadow_offset_y) {
    const ExactMargins m =
        exact_margins(width, height, shadow_blur_radius, shadow_offset_x, shadow_offset_y);
    // The low 32 bits on purpose: sums past the limits wrap as the rule's 32-bit ones do, pinned
    // by ShadowMargins.WorkedExampleAndEdgeCases (the infinite blur).
    auto low = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };
    return ShadowMargins{low(m.pad),    low(m.left),         low(m.top),          low(m.right),
                         low(m.bottom), low(m.canvas_width), low(m.canvas_height)};
}

SilhouettePosition silhouette_position(const ShadowMargins& margins, float shadow_offset_x,
                                       float shadow_offset_y) {
    return SilhouettePosition{saturating_i32(static_cast<float>(margins.left) + shadow_offset_x),
                              saturating_i32(static_cast<float>(margins.top) + shadow_offset_y)};
}

void tint_shadow(PremulPixmap& shadow, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                 std::uint8_t alpha) {
    // The tinted pixel depends on the silhouette's alpha alone.
    std::uint8_t tinted[256][4];
    for (int a = 0; a < 256; ++a) {
        const std::uint8_t scaled = premultiply_channel(static_cast<std::uint8_t>(a), alpha);
        tinted[a][0] = premultiply_channel(red, scaled);
        tinted[a][1] = premultiply_channel(green, scaled);
        tinted[a][2] = premultiply_channel(blue, scaled);
        tinted[a][3] = scaled;
    }
    const std::uint64_t count = std::uint64_t{shadow.width} * shadow.height;
    std::uint8_t* p = shadow.pixels.data();
    for (std::uint64_t i = 0; i < count; ++i, p += 4) {
        if (p[3] != 0) std::memcpy(p, tinted[p[3]], 4);
    }
}

std::optional<std::string> drop_shadow_limit(std::uint32_t width, std::uint32_t height,
                                             float shadow_blur_radius, float shadow_offset_x,
                                             float shadow_offset_y) {
    if (auto why = pixmap_size_limit("image", width, height)) return why;
    const ExactMargins m =
        exact_margins(width, height, shadow_blur_radius, shadow_offset_x, shadow_offset_y);
    if (m.pad > kLargestExactRadius) {
        return "blur radius " + format_float(shadow_blur_radius) + " needs a margin of " +
               std::to_string(m.pad) + " pixels, more than " + std::to_string(kLargestExactRadius);
    }
    if (auto why = margin_limit("right", m.right)) return why;
    if (auto why = margin_limit("bottom", m.bottom)) return why;
    const std::string canvas =
        "canvas of " + format_size(m.canvas_width, m.canvas_height) + " pixels";
    if (m.canvas_width > UINT32_MAX || m.canvas_height > UINT32_MAX) {
        return canvas + " is beyond 4294967295 pixels a side";
    }
    if (m.canvas_width >= kPixmapWidthLimit) {
        return canvas + " is wider than " + std::to_string(kPixmapWidthLimit - 1) + " pixels";
    }
    if (m.canvas_height > INT32_MAX) return canvas + " is taller than 2147483647 pixels";
    const ShadowMargins narrow =
        shadow_margins(width, height, shadow_blur_radius, shadow_offset_x, shadow_offset_y);
    const SilhouettePosition at = silhouette_position(narrow, shadow_offset_x, shadow_offset_y);
    if (std::int64_t{at.x} + width > INT32_MAX) {
        return "shadow at column " + std::to_string(at.x) + " would end past column 2147483647";
    }
    if (std::int64_t{at.y} + height > INT32_MAX) {
        return "shadow at row " + std::to_string(at.y) + " would end past row 2147483647";
    }
    if (auto why = pixmap_size_limit("canvas", m.canvas_width, m.canvas_height)) return why;
    return std::nullopt;
}

namespace {

// The drop shadow step by step on four-channel pixmaps and images.
Rgba8Image drop_shadow_in_four_channels(Rgba8Image image, const ShadowMargins& m,
                                        SilhouettePosition at, std::uint8_t red, std::uint8_t green,
                                        std::uint8_t blue, std::uint8_t alpha) {
    PremulPixmap shadow = checked_pixmap(m.canvas_width, m.canvas_height);
    // The input image is not needed once converted, so the conversion takes its storage.
    const PremulPixmap image_pixmap = image_into_pixmap(std::move(image));
    draw_source(shadow, at.x, at.y, image_pixmap);
    tint_shadow(shadow, red, green, blue, alpha);
    Rgba8Image blurred = pixmap_to_image(std::move(shadow));

    if (m.pad > 0) {
        // The four passes alternate between two canvas buffers; each intermediate result is
        // overwritten as soon as the next pass has read it.
        const auto r = static_cast<std::int32_t>(m.pad);
        Rgba8Image spare{blurred.width, blurred.height,
                         uninitialised_bytes(rgba_byte_count(blurred.width, blurred.height))};
        box_blur_horizontal_into(blurred, r, spare);
        box_blur_vertical_into(spare, r, blurred);
        box_blur_horizontal_into(blurred, r, spare);
        box_blur_vertical_into(spare, r, blurred);
    }

    // The canvas starts as an exact copy of the blurred pixmap (blend mode source at the
    // origin, same size), so the blurred pixmap itself becomes the canvas.
    PremulPixmap canvas = image_into_pixmap(std::move(blurred));
    draw_source_over(canvas, static_cast<std::int32_t>(m.left), static_cast<std::int32_t>(m.top),
                     image_pixmap);
    return pixmap_to_image(std::move(canvas));
}

// The straight shadow pixel that the silhouette of an image pixel of alpha a becomes: tinted
// as tint_shadow does and converted back by pixmap_to_image.
struct Shades {
    std::uint8_t pixel[256][4];
    bool colourless;  // every colour byte 0: only the alpha channel carries the shadow
};

Shades shades_for(std::uint8_t red, std::uint8_t green, std::uint8_t blue, std::uint8_t alpha) {
    Shades shades{};
    shades.colourless = true;
    const std::uint8_t colour[3] = {red, green, blue};
    for (int a = 0; a < 256; ++a) {
        const std::uint8_t scaled = premultiply_channel(static_cast<std::uint8_t>(a), alpha);
        for (int k = 0; k < 3; ++k) {
            const std::uint8_t c =
                demultiply_channel(premultiply_channel(colour[k], scaled), scaled);
            shades.pixel[a][k] = c;
            if (c != 0) shades.colourless = false;
        }
        shades.pixel[a][3] = scaled;
    }
    return shades;
}

}  // namespace

std::uint8_t over_alpha(std::uint8_t source_alpha, std::uint8_t destination_alpha) {
    // The rasteriser's 8-bit product x * y / 255, rounded: t = x * y + 128, (t + t / 256) / 256.
    const std::uint32_t t = std::uint32_t{destination_alpha} * (255u - source_alpha) + 0x80u;
    return static_cast<std::uint8_t>(source_alpha + (((t >> 8) + t) >> 8));
}

namespace {

// Shadow pixels (0, 0, 0, b) for the columns [begin, end) of a row.
void shadow_only(const std::uint8_t* shadow, std::uint8_t* out, std::uint64_t begin,
                 std::uint64_t end) {
    std::uint64_t x = begin;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= end; x += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shadow + x));
        const __m128i low = _mm_unpacklo_epi8(zero, b);  // b << 8 in 16-bit lanes
        const __m128i high = _mm_unpackhi_epi8(zero, b);
        auto* o = reinterpret_cast<__m128i*>(out + x * 4);
        _mm_storeu_si128(o, _mm_unpacklo_epi16(zero, low));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(zero, low));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(zero, high));
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(zero, high));
    }
#endif
    for (; x < end; ++x) {
        const std::uint32_t pixel = std::uint32_t{shadow[x]} << 24;
        std::memcpy(out + x * 4, &pixel, 4);
    }
}

// One image pixel of alpha below 255 over the shadow alpha b, converted back to straight, in
// place.
void composite_pixel(std::uint8_t* pixel, std::uint8_t b, const ConversionTables& tables) {
    const std::uint8_t* in = pixel;
    std::uint8_t* out = pixel;
    const std::uint8_t a = in[3];
    const std::uint8_t* premultiply = tables.premultiply + a * 256;
    const std::uint8_t result_alpha = over_alpha(a, b);
    const std::uint8_t* demultiply = tables.demultiply + result_alpha * 256;
    out[0] = demultiply[premultiply[in[0]]];
    out[1] = demultiply[premultiply[in[1]]];
    out[2] = demultiply[premultiply[in[2]]];
    out[3] = result_alpha;
}

// Image pixels over their row of shadow alpha, in place; opaque pixels stay as they are.
void composite_row(std::uint8_t* pixels, const std::uint8_t* shadow, std::uint64_t width,
                   const ConversionTables& tables) {
    std::uint64_t x = 0;
#if defined(__SSE2__)
    const __m128i colour_bits = _mm_set1_epi32(0x00ffffff);
    const __m128i ones = _mm_set1_epi32(-1);
    for (; x + 4 <= width; x += 4) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + x * 4));
        const __m128i opaque = _mm_cmpeq_epi32(_mm_or_si128(four, colour_bits), ones);
        if (_mm_movemask_epi8(opaque) == 0xffff) continue;
        for (std::uint64_t k = x; k < x + 4; ++k) {
            if (pixels[k * 4 + 3] != 255) composite_pixel(pixels + k * 4, shadow[k], tables);
        }
    }
#endif
    for (; x < width; ++x) {
        if (pixels[x * 4 + 3] != 255) composite_pixel(pixels + x * 4, shadow[x], tables);
    }
}

// The silhouette's value for each image alpha: the shadow alpha for a colourless shadow, which
// is blurred as it is, and the image alpha itself for one in colour, tinted after.
struct SilhouetteValues {
    std::uint8_t of[256];
};

SilhouetteValues silhouette_values(const Shades& shades) {
    SilhouetteValues values{};
    for (int a = 0; a < 256; ++a) {
        values.of[a] = shades.colourless ? shades.pixel[a][3] : static_cast<std::uint8_t>(a);
    }
    return values;
}

// The silhouette's values under `count` image pixels; runs of sixteen opaque pixels take the
// value of 255 without a lookup each.
void silhouette_row(const std::uint8_t* in, std::uint8_t* out, std::uint64_t count,
                    const SilhouetteValues& values) {
    std::uint64_t x = 0;
#if defined(__SSE2__)
    const __m128i opaque_alpha = _mm_set1_epi8(static_cast<char>(values.of[255]));
    const __m128i colour_bits = _mm_set1_epi32(0x00ffffff);
    const __m128i ones = _mm_set1_epi32(-1);
    for (; x + 16 <= count; x += 16) {
        __m128i all = ones;
        for (int k = 0; k < 4; ++k) {
            const __m128i four =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + (x + 4 * k) * 4));
            all = _mm_and_si128(all, _mm_cmpeq_epi32(_mm_or_si128(four, colour_bits), ones));
        }
        if (_mm_movemask_epi8(all) == 0xffff) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), opaque_alpha);
            continue;
        }
        for (std::uint64_t k = x; k < x + 16; ++k) out[k] = values.of[in[k * 4 + 3]];
    }
#endif
    for (; x < count; ++x) out[x] = values.of[in[x * 4 + 3]];
}

// Where the image's pixels are read: rows of `stride` bytes from `first`.
struct ImagePixels {
    const std::uint8_t* first;
    std::uint64_t stride;
    std::uint64_t width, height;

    const std::uint8_t* row(std::uint64_t y) const { return first + y * stride; }
};

// The silhouette over the canvas pixels `reads`, of the image placed at `at`; 0 where no image
// pixel lies.
ByteBuffer silhouette_plane(const ImagePixels& image, SilhouettePosition at, const PixelRect& reads,
                            const SilhouetteValues& values) {
    const std::uint64_t rw = reads.width();
    ByteBuffer plane = zeroed_bytes(rw * reads.height());
    const auto w = static_cast<std::int64_t>(image.width);
    const auto h = static_cast<std::int64_t>(image.height);
    const std::int64_t x0 = std::max<std::int64_t>(at.x, static_cast<std::int64_t>(reads.x0));
    const std::int64_t y0 = std::max<std::int64_t>(at.y, static_cast<std::int64_t>(reads.y0));
    const std::int64_t x1 = std::min<std::int64_t>(at.x + w, static_cast<std::int64_t>(reads.x1));
    const std::int64_t y1 = std::min<std::int64_t>(at.y + h, static_cast<std::int64_t>(reads.y1));
    for (std::int64_t y = y0; x0 < x1 && y < y1; ++y) {
        const std::uint8_t* in = image.row(static_cast<std::uint64_t>(y - at.y)) + (x0 - at.x) * 4;
        std::uint8_t* out = plane.data() + (static_cast<std::uint64_t>(y) - reads.y0) * rw +
                            (static_cast<std::uint64_t>(x0) - reads.x0);
        silhouette_row(in, out, static_cast<std::uint64_t>(x1 - x0), values);
    }
    return plane;
}

// The columns [begin, end) of canvas row y that the image covers, cut to `within`; empty
// (begin == end) in rows the image does not reach.
struct ImageColumns {
    std::uint64_t begin, end;
};
ImageColumns image_columns(const ShadowMargins& m, std::uint64_t w, std::uint64_t h,
                           std::uint64_t y, const PixelRect& within) {
    if (y < m.top || y >= m.top + h) return ImageColumns{within.x0, within.x0};
    const std::uint64_t begin = std::clamp<std::uint64_t>(m.left, within.x0, within.x1);
    const std::uint64_t end = std::clamp<std::uint64_t>(m.left + w, within.x0, within.x1);
    return ImageColumns{begin, end};
}

// A colourless shadow: the blurred shadow is (0, 0, 0, b) everywhere, so only its alpha is
// formed and blurred, as a plane of one byte per pixel. The composite of the image over it
// and the conversion back follow the rules of the four-channel steps exactly: outside the
// image the pixel is (0, 0, 0, b); under an image pixel of alpha a and colour c the result
// has alpha over_alpha(a, b) and colour demultiply(premultiply(c, a), that alpha), which for
// a = 255 is the image pixel itself. The region's image pixels are read from the canvas,
// where they already lie, and replaced by the composite.
void region_in_alpha(const ShadowRegion& region, std::uint8_t* plane, std::uint8_t* spare,
                     const ShadowMargins& m, std::uint64_t w, std::uint64_t h, Rgba8Image& canvas) {
    const PixelRect& reads = region.reads;
    const PixelRect& shows = region.shows;
    const std::uint64_t rw = reads.width();
    if (m.pad > 0) {
        blur_plane_rows(plane, spare, rw, reads.height(), m.pad);
        blur_plane_columns(spare, plane, rw, reads.height(), m.pad);
        blur_plane_rows(plane, spare, rw, reads.height(), m.pad);
        blur_plane_columns(spare, plane, rw, reads.height(), m.pad);
    }
    const ConversionTables& tables = conversion_tables();
    for (std::uint64_t y = shows.y0; y < shows.y1; ++y) {
        const std::uint8_t* shadow = plane + (y - reads.y0) * rw + (shows.x0 - reads.x0);
        std::uint8_t* out = canvas.pixels.data() + (y * m.canvas_width + shows.x0) * 4;
        const ImageColumns under = image_columns(m, w, h, y, shows);
        const std::uint64_t begin = under.begin - shows.x0;
        const std::uint64_t end = under.end - shows.x0;
        shadow_only(shadow, out, 0, begin);
        composite_row(out + begin * 4, shadow + begin, end - begin, tables);
        shadow_only(shadow, out, end, shows.width());
    }
}

// The silhouette over a region's reads tinted (the straight shadow pixel of each image alpha)
// and blurred by the four-channel passes.
Rgba8Image tinted_blur(const std::uint8_t* plane, const Shades& shades, const PixelRect& reads,
                       std::uint32_t pad) {
    const auto rw = static_cast<std::uint32_t>(reads.width());
    const auto rh = static_cast<std::uint32_t>(reads.height());
    Rgba8Image blurred{rw, rh, uninitialised_bytes(rgba_byte_count(rw, rh))};
    for (std::uint64_t i = 0; i < std::uint64_t{rw} * rh; ++i) {
        std::memcpy(blurred.pixels.data() + i * 4, shades.pixel[plane[i]], 4);
    }
    if (pad > 0) {
        const auto r = static_cast<std::int32_t>(pad);
        Rgba8Image spare{rw, rh, uninitialised_bytes(rgba_byte_count(rw, rh))};
        box_blur_horizontal_into(blurred, r, spare);
        box_blur_vertical_into(spare, r, blurred);
        box_blur_horizontal_into(blurred, r, spare);
        box_blur_vertical_into(spare, r, blurred);
    }
    return blurred;
}

// A region's canvas pixels from its blurred shadow: where the image lies, the image drawn
// source-over by the rasteriser onto the premultiplied shadow and converted back; elsewhere
// the shadow through the two conversions. The image pixels are read from the canvas.
struct RegionCanvas {
    const PixelRect& reads;
    const PixelRect& shows;
    const Rgba8Image& blurred;
    const ShadowMargins& m;
    std::uint64_t w, h;
    Rgba8Image& canvas;

    std::uint8_t* canvas_at(std::uint64_t x, std::uint64_t y) const {
        return canvas.pixels.data() + (y * m.canvas_width + x) * 4;
    }
    const std::uint8_t* blurred_at(std::uint64_t x, std::uint64_t y) const {
        return blurred.pixels.data() + ((y - reads.y0) * blurred.width + (x - reads.x0)) * 4;
    }
};

void image_over_shadow(const RegionCanvas& r) {
    const std::uint64_t y0 = std::clamp<std::uint64_t>(r.m.top, r.shows.y0, r.shows.y1);
    const std::uint64_t y1 = std::clamp<std::uint64_t>(r.m.top + r.h, r.shows.y0, r.shows.y1);
    const ImageColumns columns = image_columns(r.m, r.w, r.h, r.m.top, r.shows);
    if (y1 <= y0 || columns.end <= columns.begin) return;
    const auto ow = static_cast<std::uint32_t>(columns.end - columns.begin);
    const auto oh = static_cast<std::uint32_t>(y1 - y0);
    const std::uint64_t count = std::uint64_t{ow} * oh;
    PremulPixmap beneath = checked_pixmap(ow, oh);
    PremulPixmap over = checked_pixmap(ow, oh);
    for (std::uint64_t y = y0; y < y1; ++y) {
        const std::uint64_t at = (y - y0) * ow * 4;
        std::memcpy(beneath.pixels.data() + at, r.blurred_at(columns.begin, y), ow * 4);
        std::memcpy(over.pixels.data() + at, r.canvas_at(columns.begin, y), ow * 4);
    }
    premultiply_pixels(beneath.pixels.data(), count);
    premultiply_pixels(over.pixels.data(), count);
    draw_source_over(beneath, 0, 0, over);
    demultiply_pixels(beneath.pixels.data(), count);
    for (std::uint64_t y = y0; y < y1; ++y) {
        std::memcpy(r.canvas_at(columns.begin, y), beneath.pixels.data() + (y - y0) * ow * 4,
                    ow * 4);
    }
}

void shadow_beside_image(const RegionCanvas& r) {
    for (std::uint64_t y = r.shows.y0; y < r.shows.y1; ++y) {
        const ImageColumns under = image_columns(r.m, r.w, r.h, y, r.shows);
        for (const auto& [begin, end] :
             {std::pair{r.shows.x0, under.begin}, std::pair{under.end, r.shows.x1}}) {
            if (end <= begin) continue;
            std::memcpy(r.canvas_at(begin, y), r.blurred_at(begin, y), (end - begin) * 4);
            round_trip_pixels(r.canvas_at(begin, y), end - begin);
        }
    }
}

// A shadow in colour on one region, by the four-channel steps.
void region_in_colour(const ShadowRegion& region, const std::uint8_t* plane, const Shades& shades,
                      const ShadowMargins& m, std::uint64_t w, std::uint64_t h,
                      Rgba8Image& canvas) {
    const Rgba8Image blurred = tinted_blur(plane, shades, region.reads, m.pad);
    const RegionCanvas target{region.reads, region.shows, blurred, m, w, h, canvas};
    image_over_shadow(target);
    shadow_beside_image(target);
}

// The canvas with the image in place at (left, top) and every other pixel undefined, in the
// image's own storage lengthened, and whether each image row is wholly opaque. Each row moves
// to its place from the last up: a row's place starts at or after where it lies, so no row is
// overwritten before it has moved. The row is looked at while the move has it in the cache.
struct PlacedImage {
    Rgba8Image canvas;
    std::vector<bool> opaque_rows;
};

PlacedImage image_on_canvas(Rgba8Image image, const ShadowMargins& m) {
    const std::uint64_t row_bytes = std::uint64_t{image.width} * 4;
    const std::uint64_t canvas_row = std::uint64_t{m.canvas_width} * 4;
    PlacedImage placed{Rgba8Image{m.canvas_width, m.canvas_height,
                                  grown_bytes(std::move(image.pixels),
                                              rgba_byte_count(m.canvas_width, m.canvas_height))},
                       std::vector<bool>(image.height)};
    std::uint8_t* pixels = placed.canvas.pixels.data();
    for (std::uint64_t y = image.height; y-- > 0;) {
        std::uint8_t* row = pixels + (m.top + y) * canvas_row + m.left * 4;
        std::memmove(row, pixels + y * row_bytes, row_bytes);
        placed.opaque_rows[y] = all_opaque(row, image.width);
    }
    return placed;
}

std::uint64_t largest_read(const std::vector<ShadowRegion>& regions) {
    std::uint64_t largest = 0;
    for (const ShadowRegion& region : regions) {
        largest = std::max(largest, region.reads.width() * region.reads.height());
    }
    return largest;
}

// A shadow in colour needs eight bytes for each pixel a region reads; where one region would
// read more than this share of the canvas, the steps over the whole canvas need less.
constexpr std::uint64_t kColourRegionShare = 4;

bool colour_regions_fit(const Rgba8Image& image, const ShadowMargins& m) {
    std::vector<bool> opaque_rows(image.height);
    const std::uint64_t row_bytes = std::uint64_t{image.width} * 4;
    for (std::uint64_t y = 0; y < image.height; ++y) {
        opaque_rows[y] = all_opaque(image.pixels.data() + y * row_bytes, image.width);
    }
    const std::uint64_t canvas_pixels = std::uint64_t{m.canvas_width} * m.canvas_height;
    return largest_read(shadow_regions(opaque_rows, image.width, m)) <=
           canvas_pixels / kColourRegionShare;
}

// The drop shadow region by region (see shadow_regions.hpp), or nothing for a shadow in
// colour whose regions would need more memory than the steps over the whole canvas.
std::optional<Rgba8Image> drop_shadow_by_region(Rgba8Image& image, const ShadowMargins& m,
                                                SilhouettePosition at, const Shades& shades) {
    if (!shades.colourless && !colour_regions_fit(image, m)) return std::nullopt;
    const std::uint64_t w = image.width;
    const std::uint64_t h = image.height;
    PlacedImage placed_image = image_on_canvas(std::move(image), m);
    Rgba8Image& canvas = placed_image.canvas;
    const std::vector<ShadowRegion> regions = shadow_regions(placed_image.opaque_rows, w, m);
    const ImagePixels placed{
        canvas.pixels.data() + (m.top * std::uint64_t{m.canvas_width} + m.left) * 4,
        std::uint64_t{m.canvas_width} * 4, w, h};
    // Every silhouette first: the composites change image pixels that other regions read.
    const SilhouetteValues values = silhouette_values(shades);
    std::vector<ByteBuffer> planes;
    for (const ShadowRegion& region : regions) {
        planes.push_back(silhouette_plane(placed, at, region.reads, values));
    }
    ByteBuffer spare = uninitialised_bytes(shades.colourless ? largest_read(regions) : 0);
    for (std::size_t k = 0; k < regions.size(); ++k) {
        if (shades.colourless) {
            region_in_alpha(regions[k], planes[k].data(), spare.data(), m, w, h, canvas);
        } else {
            region_in_colour(regions[k], planes[k].data(), shades, m, w, h, canvas);
        }
        planes[k] = ByteBuffer{};
    }
    return std::move(canvas);
}

}  // namespace

Rgba8Image apply_drop_shadow(Rgba8Image image, float shadow_blur_radius, float shadow_offset_x,
                             float shadow_offset_y, std::uint8_t red, std::uint8_t green,
                             std::uint8_t blue, std::uint8_t alpha) {
    const std::uint32_t width = image.width;
    const std::uint32_t height = image.height;
    check_internal(
        !drop_shadow_limit(width, height, shadow_blur_radius, shadow_offset_x, shadow_offset_y),
        "shadow settings that the limit let through");
    const ShadowMargins m =
        shadow_margins(width, height, shadow_blur_radius, shadow_offset_x, shadow_offset_y);
    const SilhouettePosition at = silhouette_position(m, shadow_offset_x, shadow_offset_y);
    const Shades shades = shades_for(red, green, blue, alpha);
    // Regions blurred on their own give the whole canvas's bytes where the window sums are
    // exact and no 32-bit position wraps along either axis.
    if (plane_blur_exact(m.canvas_width, m.pad) && plane_blur_exact(m.canvas_height, m.pad)) {
        if (auto canvas = drop_shadow_by_region(image, m, at, shades)) return std::move(*canvas);
    }
    return drop_shadow_in_four_channels(std::move(image), m, at, red, green, blue, alpha);
}

}  // namespace morvex
