/*
 * Hands out zero-filled pixel surfaces behind one shared size test; the throwing variant unwraps
 * the optional one, so both refuse exactly the same sizes.
 */
#include "effects/premul_pixmap.hpp"

#include <new>

#include "effects/rgba8_image.hpp"

namespace morvex {

std::optional<PremulPixmap> create_pixmap(std::uint32_t width, std::uint32_t height) {
    if (!pixmap_size_ok(width, height)) return std::nullopt;
    return PremulPixmap{width, height, zeroed_bytes(rgba_byte_count(width, height))};
}

PremulPixmap checked_pixmap(std::uint32_t width, std::uint32_t height) {
    auto pixmap = create_pixmap(width, height);
    if (!pixmap) throw std::bad_alloc();
    return std::move(*pixmap);
}

}  // namespace morvex
