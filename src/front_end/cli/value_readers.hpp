#pragma once
// Text and number routines behind the command-line value readers (parse_bool, parse_f32 and
// parse_shadow_color are declared in command_line.hpp and defined with these).

#include <cstdint>
#include <string>
#include <string_view>

#include "front_end/base/context_error.hpp"

namespace morvex {

// Full, locale-independent Unicode lower-casing of UTF-8 text (one character may become
// several; capital sigma becomes final sigma at the end of a word).
std::string lower_case_full(std::string_view text);

// `text` without the Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// An unsigned 8-bit decimal: one optional "+", then ASCII digits only. The error is a plain
// message with the bare parse text.
Result<std::uint8_t> parse_u8(std::string_view text);

}  // namespace morvex
