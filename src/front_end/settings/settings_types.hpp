#pragma once
// The settings records of the settings file and the command-line values of one run.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace morvex {

using ShadowColor = std::array<std::uint8_t, 4>;  // red, green, blue, alpha

struct EffectsConfig {
    std::string mode;
    bool rounded_corners = false;
    float corner_radius = 0;
    bool drop_shadow = false;
    float shadow_blur_radius = 0;
    float shadow_offset_x = 0;
    float shadow_offset_y = 0;
    ShadowColor shadow_color{};
};

struct Config {
    EffectsConfig screenshot;
};

struct CliOptions {
    std::optional<std::string> image;
    std::optional<bool> rounded_corners;
    std::optional<float> corner_radius;
    std::optional<bool> drop_shadow;
    std::optional<float> shadow_blur_radius;
    std::optional<float> shadow_offset_x;
    std::optional<float> shadow_offset_y;
    std::optional<ShadowColor> shadow_color;
};

}  // namespace morvex
