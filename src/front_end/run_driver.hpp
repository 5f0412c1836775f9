#pragma once
// The run: process start-up, the two stages, their reports and the exit status.

#include <string>
#include <vector>

#include "front_end/context_error.hpp"
#include "front_end/settings_types.hpp"

namespace morvex {

// Opens /dev/null on any of descriptors 0-2 that is closed and ignores SIGPIPE.
void prepare_process();

// Stage 2: load, effects, encode, hand-off.
Status process_image(const std::string& image_path, const EffectsConfig& settings);

// The whole run after prepare_process(); returns the exit status.
int run(const std::vector<std::string>& args);

}  // namespace morvex
