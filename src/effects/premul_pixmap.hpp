#pragma once
// PremulPixmap: a drawing surface of width × height pixels, row-major, four bytes R, G, B, A
// with the colour premultiplied by alpha. It owns its bytes. A pixmap exists only for
// 1 <= width < 2^29 and height >= 1.

#include <cstdint>
#include <optional>

#include "effects/byte_buffer.hpp"

namespace morvex {

inline constexpr std::uint32_t kPixmapWidthLimit = std::uint32_t{1} << 29;  // exclusive

struct PremulPixmap {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ByteBuffer pixels;  // width * height * 4 bytes
};

// Whether a pixmap of this size can exist.
inline bool pixmap_size_ok(std::uint32_t width, std::uint32_t height) {
    return width >= 1 && width < kPixmapWidthLimit && height >= 1;
}

// A fully transparent (all bytes zero) pixmap, or nothing for a size outside the rule.
// Throws std::bad_alloc when the bytes cannot be had.
std::optional<PremulPixmap> create_pixmap(std::uint32_t width, std::uint32_t height);

// As create_pixmap, for callers that have checked the size already (a refused size is an
// internal error); throws std::bad_alloc when the bytes cannot be had.
PremulPixmap checked_pixmap(std::uint32_t width, std::uint32_t height);

}  // namespace morvex
