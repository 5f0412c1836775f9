#pragma once
// The run: process start-up, the two stages, their reports and the exit status.

#include <string>
#include <string_view>
#include <vector>

#include "front_end/base/context_error.hpp"
#include "front_end/settings/settings_types.hpp"

namespace morvex {

// The report of an allocation failure in stage 1 outside the settings file's steps.
inline constexpr std::string_view kStageOneOutOfMemory = "Error: Out of memory\n";

// Opens /dev/null on any of descriptors 0-2 that is closed, ignores SIGPIPE and gives SIGCHLD
// its default handling.
void prepare_process();

// Stage 2: load, effects, encode, hand-off.
Status process_image(const std::string& image_path, const EffectsConfig& settings);

// The whole run after prepare_process(); returns the exit status.
int run(const std::vector<std::string>& args);

}  // namespace morvex
