#pragma once
// What a decoder delivers: one of ten pixel layouts, row-major, top row first, no row gaps,
// 16-bit and float samples in native byte order. Also the decoded-size allowance and the
// error texts shared by every decoder.

#include <cstdint>
#include <string>
#include <string_view>

#include "effects/byte_buffer.hpp"
#include "front_end/base/context_error.hpp"

namespace morvex {

enum class PixelLayout { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16, Rgb32F, Rgba32F };

unsigned samples_per_pixel(PixelLayout layout);
unsigned bytes_per_pixel(PixelLayout layout);

struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelLayout layout = PixelLayout::Rgba8;
    ByteBuffer data;  // exactly decoded_size(width, height, layout) bytes
};

// 512 MiB: the largest decoded buffer accepted; equal is accepted.
inline constexpr std::uint64_t kDecodedSizeAllowance = std::uint64_t{1} << 29;

std::uint64_t decoded_size(std::uint32_t width, std::uint32_t height, PixelLayout layout);

// Called by every decoder once the header is read and before any pixel buffer is allocated:
// the working-memory allowance left to the decoder (the allowance minus the decoded size),
// or "Memory limit exceeded".
Result<std::uint64_t> admit_decoded_size(std::uint32_t width, std::uint32_t height,
                                         PixelLayout layout);

// "Format error decoding {format}: {description}", with the description also as its cause.
ContextError format_error(std::string_view format, std::string_view description);
// "The decoder for {format} does not support the format features {feature}"
ContextError unsupported_feature(std::string_view format, std::string_view feature);
// "The Image's dimensions are either too small or too large"
ContextError bad_dimensions();
// "Memory limit exceeded"
ContextError memory_limit_exceeded();

}  // namespace morvex
