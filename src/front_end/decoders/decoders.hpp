#pragma once
// One decoder per format; each follows the contract of DecodeFunction in decoder_table.hpp.

#include "front_end/decoders/decoded_image.hpp"
#include "front_end/decoders/image_file.hpp"

namespace morvex {

Result<DecodedImage> decode_png(ImageFile& file);

}  // namespace morvex
