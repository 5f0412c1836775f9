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

// One image pixel of alpha below 255 over the shadow alpha b, converted back to straight.
void composite_pixel(const std::uint8_t* in, std::uint8_t b, std::uint8_t* out,
                     const ConversionTables& tables) {
    const std::uint8_t a = in[3];
    const std::uint8_t* premultiply = tables.premultiply + a * 256;
    const std::uint8_t result_alpha = over_alpha(a, b);
    const std::uint8_t* demultiply = tables.demultiply + result_alpha * 256;
    out[0] = demultiply[premultiply[in[0]]];
    out[1] = demultiply[premultiply[in[1]]];
    out[2] = demultiply[premultiply[in[2]]];
    out[3] = result_alpha;
}

// The image row over its row of shadow alpha; opaque pixels are copied as they are.
void composite_row(const std::uint8_t* in, const std::uint8_t* shadow, std::uint8_t* out,
                   std::uint64_t width, const ConversionTables& tables) {
    std::uint64_t x = 0;
#if defined(__SSE2__)
    const __m128i colour_bits = _mm_set1_epi32(0x00ffffff);
    const __m128i ones = _mm_set1_epi32(-1);
    for (; x + 4 <= width; x += 4) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x * 4));
        const __m128i opaque = _mm_cmpeq_epi32(_mm_or_si128(pixels, colour_bits), ones);
        if (_mm_movemask_epi8(opaque) == 0xffff) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x * 4), pixels);
            continue;
        }
        for (std::uint64_t k = x; k < x + 4; ++k) {
            if (in[k * 4 + 3] == 255) {
                std::memcpy(out + k * 4, in + k * 4, 4);
            } else {
                composite_pixel(in + k * 4, shadow[k], out + k * 4, tables);
            }
        }
    }
#endif
    for (; x < width; ++x) {
        if (in[x * 4 + 3] == 255) {
            std::memcpy(out + x * 4, in + x * 4, 4);
        } else {
            composite_pixel(in + x * 4, shadow[x], out + x * 4, tables);
        }
    }
}

// The shadow alpha under `count` image pixels; runs of sixteen opaque pixels take the alpha
// of 255 without a lookup each.
void silhouette_row(const std::uint8_t* in, std::uint8_t* out, std::uint64_t count,
                    const Shades& shades) {
    std::uint64_t x = 0;
#if defined(__SSE2__)
    const __m128i opaque_alpha = _mm_set1_epi8(static_cast<char>(shades.pixel[255][3]));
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
        for (std::uint64_t k = x; k < x + 16; ++k) out[k] = shades.pixel[in[k * 4 + 3]][3];
    }
#endif
    for (; x < count; ++x) out[x] = shades.pixel[in[x * 4 + 3]][3];
}

// A colourless shadow: the blurred shadow is (0, 0, 0, b) everywhere, so only its alpha is
// formed and blurred, as a plane of one byte per pixel. The composite of the image over it
// and the conversion back follow the rules of the four-channel steps exactly: outside the
// image the pixel is (0, 0, 0, b); under an image pixel of alpha a and colour c the result
// has alpha over_alpha(a, b) and colour demultiply(premultiply(c, a), that alpha), which for
// a = 255 is the image pixel itself.
Rgba8Image drop_shadow_in_alpha(Rgba8Image image, const ShadowMargins& m, SilhouettePosition at,
                                const Shades& shades) {
    const std::uint64_t cw = m.canvas_width;
    const std::uint64_t ch = m.canvas_height;
    const std::uint64_t w = image.width;
    const std::uint64_t h = image.height;
    // The two planes live in the first half of the result's own storage, which starts as
    // zeros; the composite then fills the result from its last row up (see below).
    Rgba8Image result{m.canvas_width, m.canvas_height, zeroed_bytes(cw * ch * 4)};
    std::uint8_t* plane = result.pixels.data();
    std::uint8_t* spare = plane + cw * ch;

    // The silhouette, cut at the canvas edges.
    const std::int64_t x0 = std::max<std::int64_t>(at.x, 0);
    const std::int64_t y0 = std::max<std::int64_t>(at.y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{at.x} + w, cw);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{at.y} + h, ch);
    for (std::int64_t y = y0; x0 < x1 && y < y1; ++y) {
        const std::uint8_t* in =
            image.pixels.data() + ((y - at.y) * static_cast<std::int64_t>(w) + (x0 - at.x)) * 4;
        silhouette_row(in, plane + y * cw + x0, static_cast<std::uint64_t>(x1 - x0), shades);
    }

    if (m.pad > 0) {
        blur_plane_rows(plane, spare, cw, ch, m.pad);
        blur_plane_columns(spare, plane, cw, ch, m.pad);
        blur_plane_rows(plane, spare, cw, ch, m.pad);
        blur_plane_columns(spare, plane, cw, ch, m.pad);
    }

    // Result row y covers plane rows 4y to 4y + 3, none of which an earlier row needs: from
    // the last row up, each plane row is copied aside and then overwritten by its pixels.
    ByteBuffer shadow_row = uninitialised_bytes(cw);
    const ConversionTables& tables = conversion_tables();
    for (std::uint64_t y = ch; y-- > 0;) {
        std::uint8_t* shadow = shadow_row.data();
        std::memcpy(shadow, plane + y * cw, cw);
        std::uint8_t* out = result.pixels.data() + y * cw * 4;
        const bool image_row = y >= m.top && y < m.top + h;
        const std::uint64_t left = image_row ? m.left : cw;
        const std::uint64_t right = image_row ? m.left + w : cw;
        shadow_only(shadow, out, 0, left);
        if (image_row) {
            const std::uint8_t* in = image.pixels.data() + (y - m.top) * w * 4;
            composite_row(in, shadow + left, out + left * 4, w, tables);
        }
        shadow_only(shadow, out, right, cw);
    }
    return result;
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
    if (shades.colourless && plane_blur_exact(m.canvas_width, m.pad) &&
        plane_blur_exact(m.canvas_height, m.pad)) {
        return drop_shadow_in_alpha(std::move(image), m, at, shades);
    }
    return drop_shadow_in_four_channels(std::move(image), m, at, red, green, blue, alpha);
}

}  // namespace morvex
