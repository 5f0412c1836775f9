#pragma once
// Encoding the final image as an 8-bit RGBA PNG in memory.

#include <cstdint>
#include <vector>

#include "effects/rgba8_image.hpp"
#include "front_end/base/context_error.hpp"

namespace morvex {

// The PNG file's bytes. Errors have "Failed to encode processed image as PNG" outermost.
Result<ByteBuffer> encode_png(const Rgba8Image& image);
// The same PNG; the image is consumed, its pixels let go once the file is complete.
Result<ByteBuffer> encode_png(Rgba8Image&& image);

// The zlib stream's input for a non-empty image: each row as its filter byte and the row
// filtered by the adaptive choice encode_png makes.
ByteBuffer filter_scanlines(const Rgba8Image& image);

// The zlib stream of `size` bytes given in one run, by the compressor encode_png hands its
// runs of filtered rows to: ISA-L at `level` (0 to 3). Any length; the output starts in a buffer of
// `initial_capacity` bytes (0: a little more than the input) and moves to a larger one when that
// fills up.
Result<ByteBuffer> zlib_compress(const std::uint8_t* data, std::size_t size, int level = 1,
                                 std::size_t initial_capacity = 0);

}  // namespace morvex
