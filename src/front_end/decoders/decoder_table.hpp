#pragma once
// The image formats recognised by extension, their names in messages, and their decoders.

#include <optional>
#include <string_view>

#include "front_end/decoders/decoded_image.hpp"
#include "front_end/decoders/image_file.hpp"

namespace morvex {

enum class ImageFormat {
    Png,
    Jpeg,
    Gif,
    WebP,
    Pnm,
    Tiff,
    Tga,
    Dds,
    Bmp,
    Ico,
    Hdr,
    OpenExr,
    Farbfeld,
    Qoi,
    Avif
};

// The format for an extension (ASCII letters compared case-insensitively), if any.
std::optional<ImageFormat> format_for_extension(std::string_view extension);
// The format's name in messages: "Png", "Jpeg", ..., "OpenExr", "Avif".
const char* format_name(ImageFormat format);

// Reads the header from `file` (positioned at its start), calls admit_decoded_size before
// allocating pixels, and delivers the pixels. Errors are the decoder's own (no outer context).
using DecodeFunction = Result<DecodedImage> (*)(ImageFile& file);

// The decoder for a format, or nullptr where the format is refused as not supported (AVIF).
DecodeFunction decoder_for(ImageFormat format);

}  // namespace morvex
