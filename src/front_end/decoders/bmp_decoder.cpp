// BMP: the 14-byte file header, then the bitmap itself (bmp_dib.hpp).

#include "front_end/base/byte_order.hpp"
#include "front_end/decoders/bmp_dib.hpp"
#include "front_end/decoders/decoders.hpp"

namespace morvex {

Result<DecodedImage> decode_bmp(ImageFile& file) {
    constexpr const char* kName = "Bmp";
    StreamReader in{&file, kName};
    std::uint8_t header[14];
    MORVEX_TRY(read_bytes(in, header, sizeof header, "file header"));
    if (header[0] != 'B' || header[1] != 'M')
        return format_error(kName, "missing the \"BM\" signature");
    return decode_dib(in, DibSource{le32(header + 10), false, std::nullopt});
}

}  // namespace morvex
