#pragma once
// Sets an image on a padded transparent canvas over its blurred, offset, tinted shadow.

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace morvex
