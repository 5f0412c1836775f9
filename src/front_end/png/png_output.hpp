#pragma once
// Encoding the final image as an 8-bit RGBA PNG in memory.

#include <cstdint>
#include <vector>

#include "effects/rgba8_image.hpp"
#include "front_end/base/context_error.hpp"

namespace morvex {

// Errors have "Failed to encode processed image as PNG" outermost.
Result<std::vector<std::uint8_t>> encode_png(const Rgba8Image& image);
// The same PNG; the image is consumed, and where its storage has room for the filtered rows
// they are formed in it instead of in a new buffer.
Result<std::vector<std::uint8_t>> encode_png(Rgba8Image&& image);

// The zlib stream's input for a non-empty image: each row as its filter byte and the row
// filtered by the adaptive choice encode_png makes.
ByteBuffer filter_scanlines(const Rgba8Image& image);

// The zlib stream of `size` bytes as encode_png compresses its filtered rows: ISA-L at `level`
// (0 to 3). Any length; the output starts in a buffer of `initial_capacity` bytes (0: a little
// more than the input) and moves to a larger one when that fills up.
Result<ByteBuffer> zlib_compress(const std::uint8_t* data, std::size_t size, int level = 1,
                                 std::size_t initial_capacity = 0);

// The Adler-32 of two runs of bytes one after the other, from their own checksums and the
// second one's length.
std::uint32_t adler32_joined(std::uint32_t first, std::uint32_t second,
                             std::uint64_t second_length);

}  // namespace morvex
