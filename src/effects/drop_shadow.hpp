#pragma once
// Sets an image on a padded transparent canvas over its blurred, offset, tinted shadow.

#include <cstdint>
#include <optional>
#include <string>

#include "effects/premul_pixmap.hpp"
#include "effects/rgba8_image.hpp"

namespace morvex {

// `alpha` scales the shadow's opacity (255 leaves the silhouette's alpha as it is).
// Call only when drop_shadow_limit() returned nothing.
Rgba8Image apply_drop_shadow(Rgba8Image image, float shadow_blur_radius, float shadow_offset_x,
                             float shadow_offset_y, std::uint8_t red, std::uint8_t green,
                             std::uint8_t blue, std::uint8_t alpha);

// Why the shadow cannot be made for this image size and these settings (a message naming
// the offending size or value), or nothing when it can.
std::optional<std::string> drop_shadow_limit(std::uint32_t width, std::uint32_t height,
                                             float shadow_blur_radius, float shadow_offset_x,
                                             float shadow_offset_y);

// The canvas around the image: `pad` = ceil(blur) saturated to 32 bits; a leftward (upward)
// offset narrows the left (top) margin, a rightward (downward) one widens the right (bottom).
struct ShadowMargins {
    std::uint32_t pad = 0;
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t right = 0;
    std::uint32_t bottom = 0;
    std::uint32_t canvas_width = 0;
    std::uint32_t canvas_height = 0;
};

// Pure arithmetic; the sums wrap modulo 2^32 beyond the limits drop_shadow_limit() reports.
ShadowMargins shadow_margins(std::uint32_t width, std::uint32_t height, float shadow_blur_radius,
                             float shadow_offset_x, float shadow_offset_y);

// Where the image's top-left pixel lands in the shadow: trunc(float(left) + offset_x),
// likewise for y, saturated to 32-bit signed values.
struct SilhouettePosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
};
SilhouettePosition silhouette_position(const ShadowMargins& margins, float shadow_offset_x,
                                       float shadow_offset_y);

// Recolours every pixel of nonzero alpha a in place: its alpha becomes
// a' = trunc(a * (alpha / 255)) and its colour (red, green, blue) premultiplied by a', both by
// the premultiplication rule. Pixels of alpha 0 stay as they are.
void tint_shadow(PremulPixmap& shadow, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                 std::uint8_t alpha = 255);

// The alpha of a premultiplied pixel of alpha `source_alpha` drawn source-over onto one of
// alpha `destination_alpha`, rounded as the rasteriser rounds it.
std::uint8_t over_alpha(std::uint8_t source_alpha, std::uint8_t destination_alpha);

// Float to integer conversions that truncate toward zero and saturate, NaN giving 0.
std::uint32_t saturating_u32(float value);
std::int32_t saturating_i32(float value);

}  // namespace morvex
