#pragma once
// ImageFile: an image file opened read-only and read through one buffer of 8,192 bytes, which
// grows only to hold what a peek looks ahead at. The descriptor is closed when the ImageFile
// goes away.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "effects/byte_buffer.hpp"
#include "front_end/base/context_error.hpp"
#include "front_end/base/file_descriptor.hpp"

namespace morvex {

inline constexpr std::size_t kImageReadBuffer = 8192;

struct ImageFile {
    FdCloser fd;
    ByteBuffer buffer;    // kImageReadBuffer bytes, or more after a long peek
    std::size_t pos = 0;  // next unread byte in buffer
    std::size_t end = 0;  // bytes held in buffer
};

// Opens `path` for reading; fails with the operating-system error.
Result<ImageFile> open_image_file(const std::string& path);

// Reads up to `count` bytes into `out`; 0 means end of file. Interrupted reads are retried.
Result<std::size_t> read_some(ImageFile& file, std::uint8_t* out, std::size_t count);
// Reads everything from the current position to the end of the file; more than the
// decoded-size allowance (512 MiB) fails with "Memory limit exceeded".
Result<std::vector<std::uint8_t>> read_to_end(ImageFile& file);
// The next `count` bytes, fewer only where the file ends before them, without consuming
// them: the reads that follow give them again. The bytes stay valid until the next read or
// peek. A read failure is returned; the bytes read before it stay held for the next reads.
Result<std::span<const std::uint8_t>> peek(ImageFile& file, std::size_t count);

}  // namespace morvex
