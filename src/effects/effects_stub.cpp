// Placeholder until the effects land.
#include "effects/drop_shadow.hpp"
#include "effects/rounded_corners.hpp"

namespace morvex {

// Returns the image as it came, whatever the radius.
Rgba8Image apply_rounded_corners(Rgba8Image image, float) { return image; }
std::optional<std::string> rounded_corners_limit(std::uint32_t, std::uint32_t, float) {
    return std::nullopt;
}
// The result keeps the input's size: no margins are added and no shadow is drawn.
Rgba8Image apply_drop_shadow(Rgba8Image image, float, float, float, std::uint8_t, std::uint8_t,
                             std::uint8_t, std::uint8_t) {
    return image;
}
// Reports no limit for any size or setting, even 0 by 0.
std::optional<std::string> drop_shadow_limit(std::uint32_t, std::uint32_t, float, float, float) {
    return std::nullopt;
}

}  // namespace morvex
