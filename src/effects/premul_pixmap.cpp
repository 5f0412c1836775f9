/*
 * Allocates zeroed pixmaps; a refused size gives an empty optional from one function and an abort
 * from the other, which wraps it.
 */
#include "effects/premul_pixmap.hpp"

#include <utility>

#include "effects/internal_check.hpp"
#include "effects/rgba8_image.hpp"

namespace morvex {

std::optional<PremulPixmap> create_pixmap(std::uint32_t width, std::uint32_t height) {
    if (!pixmap_size_ok(width, height)) return std::nullopt;
    return PremulPixmap{width, height, zeroed_bytes(rgba_byte_count(width, height))};
}

PremulPixmap checked_pixmap(std::uint32_t width, std::uint32_t height) {
    std::optional<PremulPixmap> pixmap = create_pixmap(width, height);
    // Must come before the dereference, which is undefined on an empty optional.
    check_internal(pixmap.has_value(), "pixmap size that the caller checked");
    return std::move(*pixmap);
}

}  // namespace morvex
