// ICO (and CUR): the directory's largest entry, by width × height and then bit depth, decoded
// either as the PNG it holds or as a bitmap without file header whose AND mask gives the
// transparency (bmp_dib.hpp).

#include <cstring>
#include <string>
#include <vector>

#include "front_end/base/byte_order.hpp"
#include "front_end/decoders/bmp_dib.hpp"
#include "front_end/decoders/decoders.hpp"

namespace morvex {

Result<DecodedImage> decode_ico(ImageFile& file) {
    constexpr const char* kName = "Ico";
    StreamReader in{&file, kName};
    std::uint8_t header[6];
    MORVEX_TRY(read_bytes(in, header, sizeof header, "header"));
    const unsigned type = le16(header + 2);
    const unsigned count = le16(header + 4);
    if (le16(header) != 0 || (type != 1 && type != 2)) {
        return format_error(kName, "not an icon file (bad header)");
    }
    if (count == 0) return format_error(kName, "the icon directory is empty");
    std::vector<std::uint8_t> directory(std::size_t{count} * 16);
    MORVEX_TRY(read_bytes(in, directory.data(), directory.size(), "icon directory"));

    const std::uint8_t* best = nullptr;
    std::uint64_t best_area = 0;
    unsigned best_bits = 0;
    for (unsigned i = 0; i < count; ++i) {
        const std::uint8_t* e = directory.data() + 16 * std::size_t{i};
        const std::uint64_t area = std::uint64_t{e[0] ? e[0] : 256u} * (e[1] ? e[1] : 256u);
        const unsigned bits = le16(e + 6);
        if (best == nullptr || area > best_area || (area == best_area && bits > best_bits)) {
            best = e;
            best_area = area;
            best_bits = bits;
        }
    }
    const std::uint32_t length = le32(best + 8);
    const std::uint32_t offset = le32(best + 12);
    if (offset < in.offset) {
        return format_error(
            kName, "image offset " + std::to_string(offset) + " lies inside the directory");
    }
    MORVEX_TRY(skip_bytes(in, offset - in.offset, "image data"));
    in.limit = std::uint64_t{offset} + length;

    std::uint8_t start[4];
    MORVEX_TRY(read_bytes(in, start, sizeof start, "image data"));
    if (start[0] == 0x89 && start[1] == 'P' && start[2] == 'N' && start[3] == 'G') {
        // The embedded PNG is read into memory whole; it is bounded like a decoded image.
        if (length > kDecodedSizeAllowance) return memory_limit_exceeded();
        std::vector<std::uint8_t> png(length);
        std::memcpy(png.data(), start, sizeof start);
        MORVEX_TRY(read_bytes(in, png.data() + 4, length - 4, "embedded PNG"));
        return decode_png_memory(png.data(), png.size());
    }
    return decode_dib(in, DibSource{std::nullopt, true, le32(start)});
}

}  // namespace morvex
