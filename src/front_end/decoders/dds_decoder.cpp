// DDS: the first surface's top mip level, in DXT1/BC1, DXT3/BC2 or DXT5/BC3 blocks (legacy
// four-character codes or the DX10 header) or uncompressed with bit masks (RGB, RGBA, BGRA,
// luminance with or without alpha). Interpolated block colours and alphas are rounded to
// nearest; 5- and 6-bit endpoints are widened by bit replication. Other DXGI formats, the
// premultiplied DXT2/DXT4 and YUV data are not read.

#include <cstring>
#include <string>
#include <vector>

#include "front_end/base/byte_order.hpp"
#include "front_end/decoders/bit_fields.hpp"
#include "front_end/decoders/decoders.hpp"
#include "front_end/decoders/stream_reader.hpp"

namespace morvex {
namespace {

constexpr const char* kName = "Dds";

// Bits of the pixel format's flags word, which plan_for tests to choose between a four-character
// code and masks.
constexpr std::uint32_t kAlphaPixels = 0x1;
constexpr std::uint32_t kFourCc = 0x4;
constexpr std::uint32_t kRgb = 0x40;
constexpr std::uint32_t kLuminance = 0x20000;

// Packs the characters lowest byte first so that the result compares equal to le32 of the stored
// code: "DXT1" becomes 0x31545844. The array size of 5 counts the terminating null.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
    return std::uint32_t(std::uint8_t(s[0])) | (std::uint32_t(std::uint8_t(s[1])) << 8) |
           (std::uint32_t(std::uint8_t(s[2])) << 16) | (std::uint32_t(std::uint8_t(s[3])) << 24);
}

enum class Encoding { Bc1, Bc2, Bc3, Masks };

// The defaults matter: the block encodings keep Rgba8, which the block copy in decode_dds needs,
// and plan_for_dxgi leaves `bits` at 32 for its mask formats.
struct Plan {
    Encoding encoding = Encoding::Masks;
    PixelLayout layout = PixelLayout::Rgba8;
    unsigned bits = 32;                     // per pixel, for Masks
    std::uint32_t masks[4] = {0, 0, 0, 0};  // red (or luminance), green, blue, alpha
    bool luminance = false;
};

// Repeats the top bits in the freed low bits so that the full range is reached: a 5-bit 31 becomes
// 248 | 7 = 255, and 16 becomes 128 | 4 = 132.
void expand565(unsigned c, std::uint8_t* rgb) {
    const unsigned r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
    rgb[0] = static_cast<std::uint8_t>((r << 3) | (r >> 2));
    rgb[1] = static_cast<std::uint8_t>((g << 2) | (g >> 4));
    rgb[2] = static_cast<std::uint8_t>((b << 3) | (b >> 2));
}

// The 16 RGBA pixels of a colour block; `bc1` allows the three-colour mode with transparency.
void decode_colour_block(const std::uint8_t* block, bool bc1, std::uint8_t (*out)[4]) {
    const unsigned c0 = le16(block), c1 = le16(block + 2);
    std::uint8_t palette[4][4];
    expand565(c0, palette[0]);
    expand565(c1, palette[1]);
    palette[0][3] = palette[1][3] = 255;
    for (int i = 0; i < 3; ++i) {
        const unsigned a = palette[0][i], b = palette[1][i];
        // The mode depends on the order of the raw 16-bit endpoints, not on the widened colours.
        // For channel values 255 and 0, four-colour mode adds 170 and 85; three-colour mode adds
        // 128 and a black that is made transparent below.
        if (!bc1 || c0 > c1) {
            palette[2][i] = static_cast<std::uint8_t>((2 * a + b + 1) / 3);
            palette[3][i] = static_cast<std::uint8_t>((a + 2 * b + 1) / 3);
        } else {
            palette[2][i] = static_cast<std::uint8_t>((a + b + 1) / 2);
            palette[3][i] = 0;
        }
    }
    palette[2][3] = 255;
    palette[3][3] = (!bc1 || c0 > c1) ? 255 : 0;
    // Two bits a pixel from the lowest up, row by row: pixel 5 uses bits 10 and 11.
    const std::uint32_t indices = le32(block + 4);
    for (int p = 0; p < 16; ++p) std::memcpy(out[p], palette[(indices >> (2 * p)) & 3], 4);
}

// Replaces only the alpha bytes, so it must run after decode_colour_block, which writes all four.
// Each 4-bit value, low nibble first, is multiplied by 17 to span 0 to 255: 8 becomes 136.
void decode_bc2_alpha(const std::uint8_t* block, std::uint8_t (*out)[4]) {
    for (int p = 0; p < 16; ++p) {
        out[p][3] = static_cast<std::uint8_t>(((block[p / 2] >> (4 * (p & 1))) & 15) * 17);
    }
}

// Like the BC2 routine, overwrites the alpha that the colour block left. The order of the two
// endpoints selects the table.
void decode_bc3_alpha(const std::uint8_t* block, std::uint8_t (*out)[4]) {
    const unsigned a0 = block[0], a1 = block[1];
    unsigned table[8] = {a0, a1, 0, 0, 0, 0, 0, 0};
    // Six steps between the endpoints: 255 and 0 give (6 * 255 + 3) / 7 = 219 first and 36 last.
    // In the other order there are four steps, and the last two entries are fixed at 0 and 255.
    if (a0 > a1) {
        for (unsigned i = 1; i <= 6; ++i) table[i + 1] = ((7 - i) * a0 + i * a1 + 3) / 7;
    } else {
        for (unsigned i = 1; i <= 4; ++i) table[i + 1] = ((5 - i) * a0 + i * a1 + 2) / 5;
        table[6] = 0;
        table[7] = 255;
    }
    // The 3-bit indices cross byte borders (pixel 2 uses bits 6 to 8), so the six bytes are joined
    // into one little-endian number first.
    std::uint64_t bits = 0;
    for (int i = 0; i < 6; ++i) bits |= std::uint64_t{block[2 + i]} << (8 * i);
    for (int p = 0; p < 16; ++p)
        out[p][3] = static_cast<std::uint8_t>(table[(bits >> (3 * p)) & 7]);
}

Result<Plan> plan_for_dxgi(std::uint32_t format) {
    Plan plan;
    switch (format) {
        case 71:
        case 72:
            plan.encoding = Encoding::Bc1;
            return plan;
        case 74:
        case 75:
            plan.encoding = Encoding::Bc2;
            return plan;
        case 77:
        case 78:
            plan.encoding = Encoding::Bc3;
            return plan;
        case 28:
        case 29:  // R8G8B8A8
            plan.masks[0] = 0xff, plan.masks[1] = 0xff00, plan.masks[2] = 0xff0000;
            plan.masks[3] = 0xff000000u;
            return plan;
        case 87:
        case 91:  // B8G8R8A8
            plan.masks[0] = 0xff0000, plan.masks[1] = 0xff00, plan.masks[2] = 0xff;
            plan.masks[3] = 0xff000000u;
            return plan;
        case 88:
        case 93:  // B8G8R8X8
            plan.masks[0] = 0xff0000, plan.masks[1] = 0xff00, plan.masks[2] = 0xff;
            // The alpha mask stays 0, so the writer emits three bytes a pixel; the layout has to
            // agree with that.
            plan.layout = PixelLayout::Rgb8;
            return plan;
        default:
            return unsupported_feature(kName, "DXGI format " + std::to_string(format));
    }
}

// `pf` points at the pixel format inside the header already read. For DX10 the extra header is
// consumed from the stream as well, so on success the reader stands at the pixel data. A
// four-character code takes precedence over the mask flags.
Result<Plan> plan_for(StreamReader& in, const std::uint8_t* pf) {
    const std::uint32_t flags = le32(pf + 4);
    const std::uint32_t code = le32(pf + 8);
    Plan plan;
    if (flags & kFourCc) {
        if (code == fourcc("DXT1")) {
            plan.encoding = Encoding::Bc1;
        } else if (code == fourcc("DXT3")) {
            plan.encoding = Encoding::Bc2;
        } else if (code == fourcc("DXT5")) {
            plan.encoding = Encoding::Bc3;
        } else if (code == fourcc("DX10")) {
            std::uint8_t dx10[20];
            MORVEX_TRY(read_bytes(in, dx10, sizeof dx10, "DX10 header"));
            return plan_for_dxgi(le32(dx10));
        } else {
            std::string name;
            for (int i = 0; i < 4; ++i) {
                const char c = static_cast<char>(code >> (8 * i));
                // Bytes outside printable ASCII become '?', which keeps the error message
                // readable.
                name += (c >= 0x20 && c < 0x7f) ? c : '?';
            }
            return unsupported_feature(kName, "four-character code " + name);
        }
        return plan;
    }
    if ((flags & (kRgb | kLuminance)) == 0) return unsupported_feature(kName, "this pixel format");
    plan.bits = le32(pf + 12);
    if (plan.bits != 8 && plan.bits != 16 && plan.bits != 24 && plan.bits != 32) {
        return unsupported_feature(kName, std::to_string(plan.bits) + "-bit pixels");
    }
    plan.luminance = (flags & kLuminance) != 0;
    for (int i = 0; i < 3; ++i) plan.masks[i] = le32(pf + 16 + 4 * i);
    // Without the flag a stored alpha mask is ignored and the mask stays 0. Both the layout chosen
    // below and the pixel loop in decode_dds go by that value, so they agree on the channel count.
    if (flags & kAlphaPixels) plan.masks[3] = le32(pf + 28);
    const bool alpha = plan.masks[3] != 0;
    if (plan.luminance) {
        plan.layout = alpha ? PixelLayout::La8 : PixelLayout::L8;
    } else {
        plan.layout = alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
    }
    return plan;
}

}  // namespace

// Both the mask and the block path write every byte of the output, which is why its buffer can
// start uninitialised.
Result<DecodedImage> decode_dds(ImageFile& file) {
    StreamReader in{&file, kName};
    std::uint8_t h[128];
    MORVEX_TRY(read_bytes(in, h, sizeof h, "header"));
    if (std::memcmp(h, "DDS ", 4) != 0)
        return format_error(kName, "missing the \"DDS \" signature");
    // The size excludes the 4-byte signature: 4 + 124 gives the 128 bytes just read.
    if (le32(h + 4) != 124) return format_error(kName, "invalid header size");
    const std::uint32_t height = le32(h + 12);
    const std::uint32_t width = le32(h + 16);
    if (width == 0 || height == 0)
        return format_error(kName, "width and height must be at least 1");
    // The pixel format lies 72 bytes into the header after the signature. This may read on in the
    // stream, so it must come before any pixel data is read.
    auto planned = plan_for(in, h + 4 + 72);
    MORVEX_TRY(planned);
    const Plan plan = planned.value();

    auto allowance = admit_decoded_size(width, height, plan.layout);
    MORVEX_TRY(allowance);
    const std::size_t size = decoded_size(width, height, plan.layout);
    DecodedImage image{width, height, plan.layout, uninitialised_bytes(size)};
    std::uint8_t* out = image.data.data();
    const unsigned channels = samples_per_pixel(plan.layout);
    const std::size_t row_bytes = std::size_t{width} * channels;

    if (plan.encoding == Encoding::Masks) {
        BitField fields[4];
        for (int i = 0; i < 4; ++i) {
            auto f = make_bit_field(kName, plan.masks[i]);
            MORVEX_TRY(f);
            fields[i] = std::move(f).value();
        }
        const unsigned bytes = plan.bits / 8;
        // Rows are taken as tightly packed, with no padding: 5 pixels of 24 bits are 15 bytes.
        std::vector<std::uint8_t> row(std::size_t{width} * bytes);
        for (std::uint32_t y = 0; y < height; ++y) {
            MORVEX_TRY(read_bytes(in, row.data(), row.size(), "pixel data"));
            std::uint8_t* dst = out + y * row_bytes;
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::uint8_t* p = row.data() + std::size_t{x} * bytes;
                std::uint32_t v = 0;
                // Builds the pixel lowest byte first, the order the masks refer to; bytes that
                // narrower pixels lack stay 0.
                for (unsigned i = 0; i < bytes; ++i) v |= std::uint32_t{p[i]} << (8 * i);
                if (plan.luminance) {
                    *dst++ = fields[0](v);
                } else {
                    *dst++ = fields[0](v);
                    *dst++ = fields[1](v);
                    *dst++ = fields[2](v);
                }
                if (plan.masks[3] != 0) *dst++ = fields[3](v);
            }
        }
        return image;
    }

    const std::size_t block_bytes = plan.encoding == Encoding::Bc1 ? 8 : 16;
    // Partial blocks at the edges are stored whole, so a width of 5 takes 2 blocks.
    const std::uint32_t blocks_x = (width + 3) / 4;
    const std::uint32_t blocks_y = (height + 3) / 4;
    std::vector<std::uint8_t> blocks(std::size_t{blocks_x} * block_bytes);
    std::uint8_t pixels[16][4];
    for (std::uint32_t by = 0; by < blocks_y; ++by) {
        MORVEX_TRY(read_bytes(in, blocks.data(), blocks.size(), "block data"));
        for (std::uint32_t bx = 0; bx < blocks_x; ++bx) {
            const std::uint8_t* block = blocks.data() + bx * block_bytes;
            switch (plan.encoding) {
                case Encoding::Bc1:
                    decode_colour_block(block, true, pixels);
                    break;
                case Encoding::Bc2:
                    // In 16-byte blocks the alpha half comes first and the colour half second, but
                    // colour is decoded first because it sets all alphas.
                    decode_colour_block(block + 8, false, pixels);
                    decode_bc2_alpha(block, pixels);
                    break;
                default:
                    decode_colour_block(block + 8, false, pixels);
                    decode_bc3_alpha(block, pixels);
                    break;
            }
            for (std::uint32_t py = 0; py < 4; ++py) {
                const std::uint32_t y = by * 4 + py;
                if (y >= height) break;
                for (std::uint32_t px = 0; px < 4; ++px) {
                    const std::uint32_t x = bx * 4 + px;
                    // Drops the padding pixels of edge blocks: at width 5 the second block
                    // supplies only its first column.
                    if (x >= width) break;
                    std::memcpy(out + y * row_bytes + std::size_t{x} * 4, pixels[py * 4 + px], 4);
                }
            }
        }
    }
    return image;
}

}  // namespace morvex
