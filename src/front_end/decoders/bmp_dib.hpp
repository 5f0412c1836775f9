#pragma once
// The device-independent bitmap inside BMP files and ICO entries: its header, colour table and
// pixels (1/4/8-bit indexed, 16/24/32-bit direct, bit fields with or without alpha, RLE4/RLE8),
// bottom-up or top-down.

#include <cstdint>
#include <optional>

#include "front_end/decoders/decoded_image.hpp"
#include "front_end/decoders/stream_reader.hpp"

namespace morvex {

struct DibSource {
    // Where the pixels start, counted like StreamReader::offset; none: right after the colour
    // table (ICO entries).
    std::optional<std::uint64_t> pixel_offset;
    // An ICO entry: the height counts the colour image and its 1-bit AND mask, which gives the
    // transparency of images without alpha. The result is then always Rgba8.
    bool icon = false;
    // The header's first field, the header size, when the caller has read it already.
    std::optional<std::uint32_t> header_size;
};

// Reads the DIB header at the reader's position, then the pixels. Messages name in.format.
Result<DecodedImage> decode_dib(StreamReader& in, const DibSource& source);

}  // namespace morvex
