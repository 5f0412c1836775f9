// farbfeld: "farbfeld", 32-bit big-endian width and height, then 16-bit big-endian RGBA samples,
// delivered as Rgba16.

#include <cstring>

#include "front_end/base/byte_order.hpp"
#include "front_end/decoders/decoders.hpp"
#include "front_end/decoders/stream_reader.hpp"

namespace morvex {

Result<DecodedImage> decode_farbfeld(ImageFile& file) {
    constexpr const char* kName = "Farbfeld";
    StreamReader in{&file, kName};
    std::uint8_t header[16];
    MORVEX_TRY(read_bytes(in, header, sizeof header, "header"));
    if (std::memcmp(header, "farbfeld", 8) != 0) {
        return format_error(kName, "missing the \"farbfeld\" magic value");
    }
    const std::uint32_t width = be32(header + 8);
    const std::uint32_t height = be32(header + 12);
    // Tested here because admission lets a zero dimension through as size 0.
    if (width == 0 || height == 0) {
        return format_error(kName, "width and height must be at least 1");
    }
    auto allowance = admit_decoded_size(width, height, PixelLayout::Rgba16);
    MORVEX_TRY(allowance);
    // Admission has capped the size at 2^29 bytes, so it fits std::size_t even where that has 32
    // bits.
    const std::size_t size = decoded_size(width, height, PixelLayout::Rgba16);
    DecodedImage image{width, height, PixelLayout::Rgba16, uninitialised_bytes(size)};
    std::uint8_t* p = image.data.data();
    // The buffer starts uninitialised; a failed read returns before any of it is used.
    MORVEX_TRY(read_bytes(in, p, size, "pixel data"));
    // Converts the samples in place to native order: the bytes 12 34 (hex) become the value
    // 0x1234. The size is a multiple of 8, so the last pair ends exactly at the buffer's end.
    for (std::size_t i = 0; i < size; i += 2) {
        const std::uint16_t v = be16(p + i);
        std::memcpy(p + i, &v, 2);
    }
    return image;
}

}  // namespace morvex
