#pragma once
// UTF-8 sequences, validity, lossy repair (each maximal invalid subsequence becomes U+FFFD)
// and quoting.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvex {

struct Utf8Sequence {
    char32_t code_point;
    std::size_t length;  // 1 to 4 bytes
};

// The well-formed UTF-8 sequence that `bytes` start with (no overlong form, surrogate or code
// point beyond U+10FFFF), or nothing.
std::optional<Utf8Sequence> first_sequence(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);
std::string lossy_utf8(std::string_view bytes);
// `text` in double quotes; the quote, the backslash and control characters (C0, DEL, C1)
// escaped as \" \\ \n \r \t \0 or \u{hex}, everything else as it is.
std::string debug_quoted(std::string_view text);

}  // namespace morvex
