#pragma once
// The settings file's JSON reader: maps the text straight onto Config in one pass.
// A failure is one message "<what> at line L column C" (columns count bytes).

#include <string_view>

#include "front_end/base/context_error.hpp"
#include "front_end/settings/settings_types.hpp"

namespace morvex {

// `text` is expected to be valid UTF-8 (the caller checks); other bytes pass through strings.
Result<Config> parse_config_json(std::string_view text);

}  // namespace morvex
