#pragma once
// The settings file under $HOME and its merge with the command-line overrides.

#include <cstddef>
#include <optional>
#include <string>

#include "front_end/base/context_error.hpp"
#include "front_end/settings/settings_types.hpp"

namespace morvex {

// The largest settings file that is read (64 MiB); a longer one is a read failure.
inline constexpr std::size_t kSettingsFileLimit = std::size_t{64} << 20;

// $HOME/.config/morvex/config.json, or nothing when HOME is unset or not valid UTF-8.
std::optional<std::string> config_path();
// The parsed settings file; errors have "Failed to load config" outermost.
Result<Config> load_config();
// The effective settings: with mode "auto" each given option overrides the file's value.
EffectsConfig merge_settings(const CliOptions& cli, const Config& config);

}  // namespace morvex
