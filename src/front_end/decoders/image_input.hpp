#pragma once
// Loading the input image: extension rules, the decoder by extension, conversion to RGBA.

#include <optional>
#include <string>
#include <string_view>

#include "effects/rgba8_image.hpp"
#include "front_end/base/context_error.hpp"
#include "front_end/decoders/decoded_image.hpp"

namespace morvex {

// The extension of the last name in `path`, if it has one.
std::optional<std::string_view> image_extension(std::string_view path);

// Converts any decoded layout to straight 8-bit RGBA (8-bit RGBA is taken over as is).
Rgba8Image to_rgba8(DecodedImage decoded);

// Opens, decodes and converts the image; errors have "Failed to open image '{path}'" outermost.
Result<Rgba8Image> load_image(const std::string& path);

}  // namespace morvex
