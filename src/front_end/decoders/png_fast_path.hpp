#pragma once
// A short road for the PNG files that screenshot tools write: 8-bit RGB or RGBA, not
// interlaced, made of IHDR, IDAT and IEND chunks alone. The zlib stream is inflated whole with
// libdeflate and the rows unfiltered in place. Anything else, and any fault (a CRC, the zlib
// checksum, a filter type, sizes), gives nothing, and the PNG decoder reads the file the
// usual way, which then reports what is wrong. Where it gives an image, it is the one the
// usual decoder delivers.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "front_end/decoders/decoded_image.hpp"

namespace morvex {

// The signature, the header chunk and the next chunk's length and type.
inline constexpr std::size_t kPlainHeadBytes = 8 + 25 + 8;

// Whether a file starting with these bytes (kPlainHeadBytes suffice) may take the short road:
// an 8-bit RGB or RGBA header within the allowance, followed by an IDAT chunk.
bool plain_png_head(const std::uint8_t* data, std::size_t size);

// The whole file's image, or nothing.
std::optional<DecodedImage> decode_plain_png(const std::uint8_t* data, std::size_t size);

}  // namespace morvex
