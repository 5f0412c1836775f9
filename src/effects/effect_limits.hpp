#pragma once
// Size checks shared by the effects' limit functions, and the number format of their
// messages.

#include <cstdint>
#include <optional>
#include <string>

namespace morvex {

// No single pixel buffer of the effects may take more bytes than this (1 TiB).
inline constexpr std::uint64_t kBufferByteLimit = std::uint64_t{1} << 40;

// Why no pixmap of width × height can be made ("<what> of W × H pixels ..."), or nothing:
// a side of 0, a width of 2^29 or more, or more than kBufferByteLimit bytes.
std::optional<std::string> pixmap_size_limit(const std::string& what, std::uint64_t width,
                                             std::uint64_t height);

// "W × H".
std::string format_size(std::uint64_t width, std::uint64_t height);

// The shortest decimal text that reads back as the same float ("-inf", "nan", "1e+20").
std::string format_float(float value);

}  // namespace morvex
