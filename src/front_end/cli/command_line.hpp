#pragma once
// The command line: option scan and the value readers of its options.

#include <string>
#include <string_view>
#include <vector>

#include "front_end/base/context_error.hpp"
#include "front_end/settings/settings_types.hpp"

namespace morvex {

// `args` are the raw process arguments, the program name first. Every argument must be
// valid UTF-8; then options are scanned in order and the first problem is returned.
Result<CliOptions> parse_args(const std::vector<std::string>& args);

// "true"/"yes"/"1" and "false"/"no"/"0" after full Unicode lower-casing.
Result<bool> parse_bool(std::string_view text);
// A 32-bit float, correctly rounded; errors are the bare parse texts.
Result<float> parse_f32(std::string_view text);
// Four comma-separated u8 values, each trimmed of Unicode white space.
Result<ShadowColor> parse_shadow_color(std::string_view text);

}  // namespace morvex
