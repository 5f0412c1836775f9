// Placeholder until the settings file lands: no file, effects off unless given.
#include "front_end/settings_file.hpp"

namespace morvex {

// Defines the same functions as settings_file.cpp, so a program can link only one of the two.
std::optional<std::string> config_path() { return std::nullopt; }
// Succeeds with both effects off, all sizes 0 and an empty mode.
Result<Config> load_config() { return Config{}; }
EffectsConfig merge_settings(const CliOptions& cli, const Config& config) {
    // The mode is not consulted: `load_config` here leaves it empty, and given options still have
    // to apply.
    EffectsConfig s = config.screenshot;
    if (cli.rounded_corners) s.rounded_corners = *cli.rounded_corners;
    if (cli.corner_radius) s.corner_radius = *cli.corner_radius;
    if (cli.drop_shadow) s.drop_shadow = *cli.drop_shadow;
    if (cli.shadow_blur_radius) s.shadow_blur_radius = *cli.shadow_blur_radius;
    if (cli.shadow_offset_x) s.shadow_offset_x = *cli.shadow_offset_x;
    if (cli.shadow_offset_y) s.shadow_offset_y = *cli.shadow_offset_y;
    if (cli.shadow_color) s.shadow_color = *cli.shadow_color;
    return s;
}

}  // namespace morvex
