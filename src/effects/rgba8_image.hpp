#pragma once
// Rgba8Image: width × height pixels, row-major, four bytes R, G, B, A in straight alpha.

#include <cstdint>

#include "effects/byte_buffer.hpp"

namespace morvex {

struct Rgba8Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ByteBuffer pixels;  // width * height * 4 bytes
};

inline std::uint64_t rgba_byte_count(std::uint32_t width, std::uint32_t height) {
    return std::uint64_t{width} * height * 4;
}

// A zero-filled image of the given size.
inline Rgba8Image blank_image(std::uint32_t width, std::uint32_t height) {
    return Rgba8Image{width, height, zeroed_bytes(rgba_byte_count(width, height))};
}

}  // namespace morvex
