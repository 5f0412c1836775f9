// TGA: uncompressed and run-length encoded true-colour (15, 16, 24 and 32 bits), colour-mapped
// (8- or 16-bit indices into 15/16/24/32-bit entries) and grey (8 bits, or 16 bits as grey
// with alpha) images, in all four origins. 5-bit channels are scaled to 8 bits with rounding;
// the 16-bit attribute bit is alpha only when the descriptor declares alpha bits; 32-bit pixels
// keep their alpha byte as stored.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "front_end/base/byte_order.hpp"
#include "front_end/decoders/decoders.hpp"
#include "front_end/decoders/stream_reader.hpp"

namespace morvex {
namespace {

constexpr const char* kName = "Tga";

enum class Kind { Grey8, GreyAlpha8, Bgr15, Bgra16, Bgr24, Bgra32, Index8, Index16 };

std::uint8_t five_to_eight(unsigned v) {
    return static_cast<std::uint8_t>((v * 255 + 15) / 31);
}

// One stored pixel of `kind` (not an index) as `channels` output bytes.
void convert_direct(Kind kind, const std::uint8_t* src, std::uint8_t* dst) {
    switch (kind) {
        case Kind::Grey8:
            dst[0] = src[0];
            break;
        case Kind::GreyAlpha8:
            dst[0] = src[0];
            dst[1] = src[1];
            break;
        case Kind::Bgr15:
        case Kind::Bgra16: {
            const unsigned v = le16(src);
            dst[0] = five_to_eight((v >> 10) & 31);
            dst[1] = five_to_eight((v >> 5) & 31);
            dst[2] = five_to_eight(v & 31);
            if (kind == Kind::Bgra16) dst[3] = (v & 0x8000) ? 255 : 0;
            break;
        }
        case Kind::Bgr24:
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
            break;
        case Kind::Bgra32:
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
            dst[3] = src[3];
            break;
        case Kind::Index8:
        case Kind::Index16:
            break;
    }
}

struct Plan {
    Kind kind = Kind::Bgr24;
    unsigned stored_bytes = 3;  // bytes per stored pixel
    PixelLayout layout = PixelLayout::Rgb8;
    bool rle = false;
};

Result<Kind> direct_kind(unsigned bits, unsigned alpha_bits) {
    switch (bits) {
        case 15:
            return Kind::Bgr15;
        case 16:
            return alpha_bits > 0 ? Kind::Bgra16 : Kind::Bgr15;
        case 24:
            return Kind::Bgr24;
        case 32:
            return Kind::Bgra32;
        default:
            return unsupported_feature(kName, std::to_string(bits) + "-bit true-colour pixels");
    }
}

PixelLayout layout_of(Kind kind) {
    switch (kind) {
        case Kind::Grey8:
            return PixelLayout::L8;
        case Kind::GreyAlpha8:
            return PixelLayout::La8;
        case Kind::Bgra16:
        case Kind::Bgra32:
            return PixelLayout::Rgba8;
        default:
            return PixelLayout::Rgb8;
    }
}

struct Palette {
    std::uint32_t first = 0;
    std::vector<std::uint8_t> entries;  // converted, `channels` bytes each
    unsigned channels = 3;
};

// Converts `count` stored pixels (direct or index) into the output. Returns the first index
// outside the colour map, or -1 when every pixel was converted.
std::int64_t emit(const Plan& plan, const Palette& palette, const std::uint8_t* src,
                  std::size_t src_step, std::uint8_t* dst, std::size_t count, unsigned channels) {
    if (plan.kind != Kind::Index8 && plan.kind != Kind::Index16) {
        for (std::size_t i = 0; i < count; ++i, src += src_step, dst += channels) {
            convert_direct(plan.kind, src, dst);
        }
        return -1;
    }
    const std::size_t entries = palette.entries.size() / palette.channels;
    for (std::size_t i = 0; i < count; ++i, src += src_step, dst += channels) {
        const std::uint32_t index = plan.kind == Kind::Index8 ? src[0] : le16(src);
        if (index < palette.first || index - palette.first >= entries) return index;
        std::memcpy(dst, palette.entries.data() + std::size_t{index - palette.first} * channels,
                    channels);
    }
    return -1;
}

ContextError bad_index(std::int64_t index) {
    return format_error(kName, "colour map index " + std::to_string(index) + " out of range");
}

}  // namespace

Result<DecodedImage> decode_tga(ImageFile& file) {
    StreamReader in{&file, kName};
    std::uint8_t h[18];
    MORVEX_TRY(read_bytes(in, h, sizeof h, "header"));
    const unsigned id_length = h[0];
    const unsigned map_type = h[1];
    const unsigned image_type = h[2];
    const std::uint32_t map_first = le16(h + 3);
    const std::uint32_t map_length = le16(h + 5);
    const unsigned map_bits = h[7];
    const std::uint32_t width = le16(h + 12);
    const std::uint32_t height = le16(h + 14);
    const unsigned bits = h[16];
    const unsigned descriptor = h[17];
    const unsigned alpha_bits = descriptor & 15;

    if (map_type > 1)
        return format_error(kName, "invalid colour map type " + std::to_string(map_type));
    Plan plan;
    plan.rle = image_type >= 9 && image_type <= 11;
    switch (image_type) {
        case 0:
            return format_error(kName, "the file holds no image data");
        case 1:
        case 9:
            if (map_type != 1)
                return format_error(kName, "colour-mapped image without a colour map");
            if (bits != 8 && bits != 16) {
                return unsupported_feature(kName, std::to_string(bits) + "-bit colour map indices");
            }
            plan.kind = bits == 8 ? Kind::Index8 : Kind::Index16;
            break;
        case 2:
        case 10: {
            auto kind = direct_kind(bits, alpha_bits);
            MORVEX_TRY(kind);
            plan.kind = kind.value();
            break;
        }
        case 3:
        case 11:
            if (bits != 8 && bits != 16) {
                return unsupported_feature(kName, std::to_string(bits) + "-bit grey pixels");
            }
            plan.kind = bits == 8 ? Kind::Grey8 : Kind::GreyAlpha8;
            break;
        case 32:
        case 33:
            return unsupported_feature(kName, "Huffman-compressed images");
        default:
            return format_error(kName, "unknown image type " + std::to_string(image_type));
    }
    plan.stored_bytes = (bits + 7) / 8;

    // Colour-map entries as stored; converted below once the layout is known.
    Kind map_kind = Kind::Bgr24;
    if (map_type == 1) {
        if (plan.kind == Kind::Index8 || plan.kind == Kind::Index16) {
            auto kind = direct_kind(map_bits, alpha_bits);
            MORVEX_TRY(kind);
            map_kind = kind.value();
            plan.layout = layout_of(map_kind);
        }
    }
    if (plan.kind != Kind::Index8 && plan.kind != Kind::Index16) plan.layout = layout_of(plan.kind);
    if (width == 0 || height == 0)
        return format_error(kName, "width and height must be at least 1");

    auto allowance = admit_decoded_size(width, height, plan.layout);
    MORVEX_TRY(allowance);

    MORVEX_TRY(skip_bytes(in, id_length, "image ID"));
    Palette palette;
    const unsigned channels = samples_per_pixel(plan.layout);
    palette.channels = channels;
    if (map_type == 1) {
        const std::size_t entry_bytes = (map_bits + 7) / 8;
        std::vector<std::uint8_t> stored(entry_bytes * map_length);
        MORVEX_TRY(read_bytes(in, stored.data(), stored.size(), "colour map"));
        if (plan.kind == Kind::Index8 || plan.kind == Kind::Index16) {
            palette.first = map_first;
            palette.entries.resize(std::size_t{map_length} * channels);
            for (std::size_t i = 0; i < map_length; ++i) {
                convert_direct(map_kind, stored.data() + i * entry_bytes,
                               palette.entries.data() + i * channels);
            }
        }
    }

    const std::size_t size = decoded_size(width, height, plan.layout);
    DecodedImage image{width, height, plan.layout, uninitialised_bytes(size)};
    std::uint8_t* out = image.data.data();
    const std::size_t pixels = std::size_t{width} * height;

    if (!plan.rle) {
        std::vector<std::uint8_t> row(std::size_t{width} * plan.stored_bytes);
        for (std::uint32_t y = 0; y < height; ++y) {
            MORVEX_TRY(read_bytes(in, row.data(), row.size(), "pixel data"));
            std::uint8_t* dst = out + std::size_t{y} * width * channels;
            const std::int64_t bad =
                emit(plan, palette, row.data(), plan.stored_bytes, dst, width, channels);
            if (bad >= 0) return bad_index(bad);
        }
    } else {
        // Packets may run across row ends; a packet running past the last pixel is cut short.
        std::uint8_t stored[4 * 128];
        std::size_t done = 0;
        while (done < pixels) {
            auto head = next_byte(in);
            MORVEX_TRY(head);
            if (head.value() < 0) return truncated(in, "pixel data");
            const std::size_t count = std::size_t(head.value() & 0x7f) + 1;
            const std::size_t used = std::min(count, pixels - done);
            const bool run = (head.value() & 0x80) != 0;
            const std::size_t stored_count = run ? 1 : count;
            MORVEX_TRY(read_bytes(in, stored, stored_count * plan.stored_bytes, "pixel data"));
            const std::int64_t bad = emit(plan, palette, stored, run ? 0 : plan.stored_bytes,
                                          out + done * channels, used, channels);
            if (bad >= 0) return bad_index(bad);
            done += used;
        }
    }

    // Stored rows run bottom to top unless descriptor bit 5 is set, and pixels run right to left
    // when bit 4 is set.
    const std::size_t row_bytes = std::size_t{width} * channels;
    if ((descriptor & 0x20) == 0) {
        for (std::uint32_t y = 0; y < height / 2; ++y) {
            std::uint8_t* a = out + y * row_bytes;
            std::uint8_t* b = out + std::size_t{height - 1 - y} * row_bytes;
            std::swap_ranges(a, a + row_bytes, b);
        }
    }
    if ((descriptor & 0x10) != 0) {
        for (std::uint32_t y = 0; y < height; ++y) {
            std::uint8_t* row = out + y * row_bytes;
            for (std::uint32_t x = 0; x < width / 2; ++x) {
                std::swap_ranges(row + std::size_t{x} * channels,
                                 row + std::size_t{x + 1} * channels,
                                 row + std::size_t{width - 1 - x} * channels);
            }
        }
    }
    return image;
}

}  // namespace morvex
