#include "effects/drop_shadow.hpp"

#include <cmath>
#include <cstring>
#include <new>

#include "effects/box_blur.hpp"
#include "effects/effect_limits.hpp"
#include "effects/pixel_conversions.hpp"
#include "effects/rasteriser.hpp"

namespace morvex {

namespace {

// The largest half-width for which the blur's 32-bit window sums are exact.
constexpr std::uint64_t kLargestExactPad = 8421504;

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
    if (m.pad > kLargestExactPad) {
        return "blur radius " + format_float(shadow_blur_radius) + " needs a margin of " +
               std::to_string(m.pad) + " pixels, more than " + std::to_string(kLargestExactPad);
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

Rgba8Image apply_drop_shadow(Rgba8Image image, float shadow_blur_radius, float shadow_offset_x,
                             float shadow_offset_y, std::uint8_t red, std::uint8_t green,
                             std::uint8_t blue, std::uint8_t alpha) {
    const std::uint32_t width = image.width;
    const std::uint32_t height = image.height;
    if (drop_shadow_limit(width, height, shadow_blur_radius, shadow_offset_x, shadow_offset_y)) {
        throw std::bad_alloc();
    }
    const ShadowMargins m =
        shadow_margins(width, height, shadow_blur_radius, shadow_offset_x, shadow_offset_y);

    PremulPixmap shadow = checked_pixmap(m.canvas_width, m.canvas_height);
    // The input image is not needed once converted, so the conversion takes its storage.
    const PremulPixmap image_pixmap = image_into_pixmap(std::move(image));
    const SilhouettePosition at = silhouette_position(m, shadow_offset_x, shadow_offset_y);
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

}  // namespace morvex
