#pragma once
// ImageFile: an image file opened read-only and read through one 8,192-byte buffer.
// The descriptor is closed when the ImageFile goes away.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "front_end/base/context_error.hpp"
#include "front_end/base/file_descriptor.hpp"

namespace morvex {

inline constexpr std::size_t kImageReadBuffer = 8192;

struct ImageFile {
    FdCloser fd;
    std::unique_ptr<std::uint8_t[]> buffer;  // kImageReadBuffer bytes
    std::size_t pos = 0;                     // next unread byte in buffer
    std::size_t end = 0;                     // bytes held in buffer
};

// Opens `path` for reading; fails with the operating-system error.
Result<ImageFile> open_image_file(const std::string& path);

// Reads up to `count` bytes into `out`; 0 means end of file. Interrupted reads are retried.
Result<std::size_t> read_some(ImageFile& file, std::uint8_t* out, std::size_t count);
// Reads everything from the current position to the end of the file; more than the
// decoded-size allowance (512 MiB) fails with "Memory limit exceeded".
Result<std::vector<std::uint8_t>> read_to_end(ImageFile& file);

}  // namespace morvex
