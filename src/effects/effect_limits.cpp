/*
 * Tests a pixmap size for emptiness, then width, then total bytes, and returns the first reason
 * for refusal as message text.
 */
#include "effects/effect_limits.hpp"

#include <charconv>

#include "effects/premul_pixmap.hpp"

namespace morvex {

std::string format_size(std::uint64_t width, std::uint64_t height) {
    return std::to_string(width) + " \u00d7 " + std::to_string(height);
}

std::string format_float(float value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    // to_chars writes no terminating zero, so the end pointer sets the length.
    return std::string(text, result.ptr);
}

std::optional<std::string> pixmap_size_limit(const std::string& what, std::uint64_t width,
                                             std::uint64_t height) {
    const std::string head = what + " of " + format_size(width, height) + " pixels ";
    // Tested first because a width of 0 would make the division below divide by zero.
    if (width == 0 || height == 0) return head + "has no pixels";
    if (width >= kPixmapWidthLimit) {
        return head + "is wider than " + std::to_string(kPixmapWidthLimit - 1) + " pixels";
    }
    // width < 2^29, so the product cannot overflow unless height is enormous: compare by
    // division instead.
    if (height > kBufferByteLimit / (width * 4)) {
        // At width 1024, 2^28 rows still pass; one more is refused.
        return head + "needs more than " + std::to_string(kBufferByteLimit) + " bytes";
    }
    return std::nullopt;
}

}  // namespace morvex
