#pragma once
// Writing whole texts to standard error; a failed write is ignored.

#include <string_view>

namespace morvex {

void write_standard_error(std::string_view text);

}  // namespace morvex
