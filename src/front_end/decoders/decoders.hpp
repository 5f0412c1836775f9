#pragma once
// One decoder per format; each follows the contract of DecodeFunction in decoder_table.hpp.

#include <cstddef>
#include <cstdint>

#include "front_end/decoders/decoded_image.hpp"
#include "front_end/decoders/image_file.hpp"

namespace morvex {

Result<DecodedImage> decode_png(ImageFile& file);
// A PNG held in memory (an ICO entry), decoded as decode_png does.
Result<DecodedImage> decode_png_memory(const std::uint8_t* data, std::size_t size);
Result<DecodedImage> decode_jpeg(ImageFile& file);
Result<DecodedImage> decode_gif(ImageFile& file);
Result<DecodedImage> decode_webp(ImageFile& file);
Result<DecodedImage> decode_pnm(ImageFile& file);
Result<DecodedImage> decode_tiff(ImageFile& file);
Result<DecodedImage> decode_tga(ImageFile& file);
Result<DecodedImage> decode_dds(ImageFile& file);
Result<DecodedImage> decode_bmp(ImageFile& file);
Result<DecodedImage> decode_ico(ImageFile& file);
Result<DecodedImage> decode_hdr(ImageFile& file);
Result<DecodedImage> decode_openexr(ImageFile& file);
Result<DecodedImage> decode_farbfeld(ImageFile& file);
Result<DecodedImage> decode_qoi(ImageFile& file);

}  // namespace morvex
