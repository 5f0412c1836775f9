#pragma once
// A short road for the PNG files that screenshot tools write: 8-bit RGB or RGBA, not
// interlaced, made of IHDR, IDAT and IEND chunks alone. The zlib stream is inflated whole with
// libdeflate and the rows unfiltered in place. Anything else, and any fault (a CRC, the zlib
// checksum, a filter type, sizes), gives nothing, and the caller decodes the file the usual
// way, which then reports what is wrong. Where it gives an image, it is the one the usual
// decoder delivers.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "front_end/decoders/decoded_image.hpp"
#include "front_end/decoders/image_file.hpp"

namespace morvex {

std::optional<DecodedImage> decode_plain_png(const std::uint8_t* data, std::size_t size);

// The same for a file opened at its start: a regular file is read whole and decoded. On
// nothing the file is back at its start, unread.
std::optional<DecodedImage> decode_plain_png_file(ImageFile& file);

}  // namespace morvex
