#pragma once
// The box-blur passes on a single 8-bit channel held as its own plane (width × height bytes,
// row-major). The result equals that channel of box_blur_horizontal_into /
// box_blur_vertical_into on an image carrying the plane in one of its channels, whenever
// plane_blur_exact() holds: the window sums are then exact, so the sums can be formed in any order.
// The passes take AVX2 loops where wide_vectors() (effects/cpu_features.hpp) holds.

#include <cstdint>

namespace morvex {

// Whether the passes over lines of `length` with half-width r follow the four-channel rule:
// r at most 8421504 (exact 32-bit sums) and length + r at most 2^31 (no position wraps).
bool plane_blur_exact(std::uint64_t length, std::uint32_t r);

// Every target byte is written; source and target are different buffers of width * height
// bytes, width and height at least 1.
void blur_plane_rows(const std::uint8_t* source, std::uint8_t* target, std::uint64_t width,
                     std::uint64_t height, std::uint32_t r);
void blur_plane_columns(const std::uint8_t* source, std::uint8_t* target, std::uint64_t width,
                        std::uint64_t height, std::uint32_t r);

}  // namespace morvex
