#pragma once
// UTF-8 validity, lossy repair (each maximal invalid subsequence becomes U+FFFD) and quoting.

#include <string>
#include <string_view>

namespace morvex {

bool is_valid_utf8(std::string_view bytes);
std::string lossy_utf8(std::string_view bytes);
// `text` in double quotes; the quote, the backslash and control characters (C0, DEL, C1)
// escaped as \" \\ \n \r \t \0 or \u{hex}, everything else as it is.
std::string debug_quoted(std::string_view text);

}  // namespace morvex
