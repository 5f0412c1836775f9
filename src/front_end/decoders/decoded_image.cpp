/*
 * Turns a pixel layout and an image's dimensions into byte counts, decides whether the total fits
 * the decoders' memory allowance, and builds the error texts that decoders share. The sizes form
 * one chain: samples per pixel feed bytes per pixel, which feed the decoded size, which the
 * admission check compares with the allowance. No state is held, so calls may come in any order. A
 * zero width or height gives size 0 and passes admission, so a decoder that refuses empty images
 * has to test for them itself.
 */
#include "front_end/decoders/decoded_image.hpp"

namespace morvex {

unsigned samples_per_pixel(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::L8:
        case PixelLayout::L16:
            return 1;
        case PixelLayout::La8:
        case PixelLayout::La16:
            return 2;
        case PixelLayout::Rgb8:
        case PixelLayout::Rgb16:
        case PixelLayout::Rgb32F:
            return 3;
        case PixelLayout::Rgba8:
        case PixelLayout::Rgba16:
        case PixelLayout::Rgba32F:
            return 4;
    }
    // Reached only for a value that is no enumerator; it answers with the largest count, as the 16
    // in bytes_per_pixel does, so such a size is never underestimated.
    return 4;
}

unsigned bytes_per_pixel(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::L8:
        case PixelLayout::La8:
        case PixelLayout::Rgb8:
        case PixelLayout::Rgba8:
            return samples_per_pixel(layout);
        case PixelLayout::L16:
        case PixelLayout::La16:
        case PixelLayout::Rgb16:
        case PixelLayout::Rgba16:
            return 2 * samples_per_pixel(layout);
        case PixelLayout::Rgb32F:
        case PixelLayout::Rgba32F:
            return 4 * samples_per_pixel(layout);
    }
    return 16;
}

std::uint64_t decoded_size(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
    // At most (2^32 - 1)^2 * 16, which overflows 64 bits; saturate instead. The saturation is
    // kept on purpose (the allowance refuses it like any size above it), pinned by
    // LargestHeaders.EveryFormatsLargestHeaderExceedsTheMemoryLimit.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    const std::uint64_t per_pixel = bytes_per_pixel(layout);
    // Dividing first keeps the test itself from overflowing, and per_pixel is at least 1, so the
    // division is defined.
    if (pixels > UINT64_MAX / per_pixel) return UINT64_MAX;
    return pixels * per_pixel;
}

Result<std::uint64_t> admit_decoded_size(std::uint32_t width, std::uint32_t height,
                                         PixelLayout layout) {
    const std::uint64_t size = decoded_size(width, height, layout);
    // A 16384 x 8192 Rgba8 image takes exactly 2^29 bytes: it is admitted and leaves an allowance
    // of 0.
    if (size > kDecodedSizeAllowance) return memory_limit_exceeded();
    return kDecodedSizeAllowance - size;
}

ContextError format_error(std::string_view format, std::string_view description) {
    ContextError error = error_message(std::string(description));
    return with_context(std::move(error), "Format error decoding " + std::string(format) + ": " +
                                              std::string(description));
}

ContextError unsupported_feature(std::string_view format, std::string_view feature) {
    return error_message("The decoder for " + std::string(format) +
                         " does not support the format features " + std::string(feature));
}

ContextError bad_dimensions() {
    return error_message("The Image's dimensions are either too small or too large");
}

ContextError memory_limit_exceeded() {
    return error_message("Memory limit exceeded");
}

}  // namespace morvex
