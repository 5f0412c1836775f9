#pragma once
// UTF-8 validity and lossy repair (each maximal invalid subsequence becomes U+FFFD).

#include <string>
#include <string_view>

namespace morvex {

bool is_valid_utf8(std::string_view bytes);
std::string lossy_utf8(std::string_view bytes);

}  // namespace morvex
