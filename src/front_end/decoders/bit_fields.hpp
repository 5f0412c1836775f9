#pragma once
// BitField: one channel of a packed pixel given by a bit mask (BMP bit fields, DDS masks),
// scaled from its field width to 8 bits with rounding. Fields up to 16 bits use a table.

#include <bit>
#include <cstdint>
#include <vector>

#include "front_end/decoders/decoded_image.hpp"

namespace morvex {

// One bit field scaled to 8 bits with rounding; narrow fields go through a table.
struct BitField {
    std::uint32_t mask = 0;
    unsigned shift = 0;
    std::uint64_t max = 0;  // largest field value, 0 for an empty mask
    std::vector<std::uint8_t> table;

    std::uint8_t operator()(std::uint32_t pixel) const {
        if (max == 0) return 0;
        const std::uint32_t v = (pixel & mask) >> shift;
        if (!table.empty()) return table[v];
        return static_cast<std::uint8_t>((v * std::uint64_t{255} + max / 2) / max);
    }
};

// Fails with a format error naming `format` when the mask is not one contiguous run of bits.
inline Result<BitField> make_bit_field(const char* format, std::uint32_t mask) {
    BitField c;
    c.mask = mask;
    if (mask == 0) return c;
    c.shift = static_cast<unsigned>(std::countr_zero(mask));
    const unsigned width = static_cast<unsigned>(std::popcount(mask));
    if ((mask >> c.shift) != (width == 32 ? UINT32_MAX : (std::uint32_t{1} << width) - 1)) {
        return format_error(format, "bit field masks must be contiguous");
    }
    c.max = width == 32 ? UINT32_MAX : (std::uint64_t{1} << width) - 1;
    if (width <= 16) {
        c.table.resize(c.max + 1);
        for (std::uint64_t v = 0; v <= c.max; ++v) {
            c.table[v] = static_cast<std::uint8_t>((v * 255 + c.max / 2) / c.max);
        }
    }
    return c;
}

}  // namespace morvex
