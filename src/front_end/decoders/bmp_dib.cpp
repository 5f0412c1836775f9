/*
 * Turns a bitmap header, its colour table and its pixel data into rows of 8-bit RGB or RGBA, top
 * row first. decode_dib drives the steps: the header becomes a DibHeader, which is checked,
 * completed with default masks and turned into a Plan for the output, and then the channel fields
 * and the palette are built from it. The steps share one StreamReader and consume it in stored
 * order, so header, masks, colour table, pixels and an icon's AND mask must be read in that
 * sequence. Run-length data and plain rows take separate paths into the output buffer.
 */
#include "front_end/decoders/bmp_dib.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "front_end/base/byte_order.hpp"
#include "front_end/decoders/bit_fields.hpp"

namespace morvex {
namespace {

// Codes as stored in the header, so the values are fixed by the format. kRgb also covers indexed
// pixels; kJpeg and kPng are here so that check_header can refuse them by name.
enum Compression : std::uint32_t {
    kRgb = 0,
    kRle8 = 1,
    kRle4 = 2,
    kBitfields = 3,
    kJpeg = 4,
    kPng = 5,
    kAlphaBitfields = 6
};

// Filled by read_header from every header variant; plan_for later adds default masks. Width and
// height are 64-bit so that negating a stored height of -2^31 cannot overflow.
struct DibHeader {
    std::uint32_t header_size = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;  // positive: bottom-up
    unsigned bits = 0;
    std::uint32_t compression = kRgb;
    std::uint32_t colours_used = 0;
    std::uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
    bool has_masks = false;                 // masks given by the header itself
};

// Gathers the header in one buffer whatever its variant, so that the offsets below hold for each,
// and leaves the reader just past the header and the masks that may follow it.
Result<DibHeader> read_header(StreamReader& in, std::optional<std::uint32_t> header_size) {
    const char* fmt = in.format;
    std::uint8_t h[124] = {};
    // The caller has consumed these four bytes, so they are put back in little-endian order and
    // must not be read from the stream again.
    if (header_size) {
        for (int i = 0; i < 4; ++i) h[i] = static_cast<std::uint8_t>(*header_size >> (8 * i));
    } else {
        MORVEX_TRY(read_bytes(in, h, 4, "bitmap header"));
    }
    DibHeader d;
    d.header_size = le32(h);
    const std::uint32_t size = d.header_size;
    // Besides refusing unknown variants, this keeps `kept - 4` below from wrapping around, as it
    // would for a size under 4.
    if (size != 12 && size != 16 && size < 40) {
        return format_error(fmt, "invalid bitmap header size " + std::to_string(size));
    }
    if (size > 4096) return format_error(fmt, "invalid bitmap header size " + std::to_string(size));
    // Bytes beyond the buffer are skipped, not parsed: a 128-byte header keeps 124 and skips 4,
    // which still leaves the reader at the header's end.
    const std::uint32_t kept = std::min<std::uint32_t>(size, sizeof h);
    MORVEX_TRY(read_bytes(in, h + 4, kept - 4, "bitmap header"));
    MORVEX_TRY(skip_bytes(in, size - kept, "bitmap header"));

    // The 12-byte header has 16-bit dimensions. The height is sign-extended, so 0xFFFE means -2,
    // two rows stored top-down; compression and colour count keep their defaults.
    if (size == 12) {
        d.width = le16(h + 4);
        d.height = static_cast<std::int16_t>(le16(h + 6));
        d.bits = le16(h + 10);
        return d;
    }
    d.width = le32s(h + 4);
    d.height = le32s(h + 8);
    d.bits = le16(h + 14);
    if (size == 16) return d;
    d.compression = le32(h + 16);
    d.colours_used = le32(h + 32);
    // Has to come before the mask handling, which would take code 3 for bit fields and read masks
    // that are not there.
    if (size == 64 && (d.compression == kBitfields || d.compression == kJpeg)) {
        // The same numbers mean Huffman and RLE24 in OS/2 bitmaps.
        return unsupported_feature(fmt, "OS/2 Huffman and RLE24 compression");
    }
    if (d.compression == kBitfields || d.compression == kAlphaBitfields) {
        // Headers of 52 bytes or more hold the colour masks themselves, and from 56 bytes an alpha
        // mask too. At 52 to 55 bytes alpha stays 0, which means no alpha field.
        if (size >= 52) {
            for (int i = 0; i < 3; ++i) d.masks[i] = le32(h + 40 + 4 * i);
            if (size >= 56) d.masks[3] = le32(h + 52);
        } else {
            // An information header is followed by the masks.
            const std::size_t count = d.compression == kAlphaBitfields ? 4 : 3;
            std::uint8_t m[16];
            MORVEX_TRY(read_bytes(in, m, 4 * count, "bit field masks"));
            for (std::size_t i = 0; i < count; ++i) d.masks[i] = le32(m + 4 * i);
        }
        d.has_masks = true;
    }
    return d;
}

bool is_rle(const DibHeader& d) {
    return d.compression == kRle8 || d.compression == kRle4;
}

// Four bytes an entry: red, green, blue and one unused.
using Palette = std::array<std::uint8_t, 1024>;

// The output image's shape: height is positive here and, for icons, already without the AND mask's
// half. The row loops and buffer sizes rely on that.
struct Plan {
    PixelLayout layout = PixelLayout::Rgb8;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool top_down = false;
};

// Expands one stored row into `dst` (3 or 4 bytes per pixel; alpha 255 unless from a field).
void convert_row(const DibHeader& d, const std::uint8_t* row, std::uint8_t* dst,
                 std::uint32_t width, unsigned channels, const Palette& palette,
                 const BitField* fields) {
    const unsigned bits = d.bits;
    if (bits <= 8) {
        const unsigned mask = (1u << bits) - 1;
        for (std::uint32_t x = 0; x < width; ++x) {
            // The leftmost pixel sits in the highest bits of a byte. At 4 bits, x = 3 gives bit
            // 12: byte 1, shifted by 8 - 4 - 4 = 0, so the low nibble.
            const std::size_t bit = std::size_t{x} * bits;
            const unsigned index = (row[bit >> 3] >> (8 - bits - (bit & 7))) & mask;
            std::memcpy(dst, palette.data() + 4 * index, 3);
            if (channels == 4) dst[3] = 255;
            dst += channels;
        }
    } else if (bits == 24) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Stored as blue, green, red, hence the reversed indices.
            const std::uint8_t* p = row + 3 * std::size_t{x};
            dst[0] = p[2];
            dst[1] = p[1];
            dst[2] = p[0];
            if (channels == 4) dst[3] = 255;
            dst += channels;
        }
    } else {
        // Only 16 and 32 bits get here, since check_header has refused other depths; `fields` must
        // have been built from the masks.
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t v =
                bits == 16 ? le16(row + 2 * std::size_t{x}) : le32(row + 4 * std::size_t{x});
            dst[0] = fields[0](v);
            dst[1] = fields[1](v);
            dst[2] = fields[2](v);
            // An empty field evaluates to 0, which would make the pixel transparent, so a missing
            // alpha mask has to be turned into 255 here.
            if (channels == 4) dst[3] = fields[3].max == 0 ? 255 : fields[3](v);
            dst += channels;
        }
    }
}

// RLE8 and RLE4: runs and literal groups of palette indices with end-of-line, delta and
// end-of-bitmap escapes. Pixels the data never reaches stay transparent black.
Status decode_rle(StreamReader& in, const DibHeader& d, const Plan& plan, const Palette& palette,
                  std::uint8_t* out) {
    const bool four = d.compression == kRle4;
    std::uint64_t x = 0, y = 0;  // y counts stored rows from the bottom
    // Writes one opaque pixel, turning the bottom-up row into a top-down one. Positions outside
    // the image are dropped, but x still advances, so a run that is too long is cut off and does
    // not wrap into the next row.
    auto put = [&](unsigned index) {
        if (x < plan.width && y < plan.height) {
            std::uint8_t* p = out + ((plan.height - 1 - y) * std::uint64_t{plan.width} + x) * 4;
            std::memcpy(p, palette.data() + 4 * index, 3);
            p[3] = 255;
        }
        ++x;
    };
    // Data may stop without an end-of-bitmap code once all rows are passed; anything after that
    // stays unread.
    while (y < plan.height) {
        std::uint8_t pair[2];
        if (auto s = read_bytes(in, pair, 2, "RLE pixel data"); !s) return s;
        if (pair[0] > 0) {
            for (unsigned i = 0; i < pair[0]; ++i) {
                // In RLE4 the byte holds two indices that alternate, high nibble first: count 5
                // with 0x12 gives 1, 2, 1, 2, 1.
                put(four ? ((i & 1) ? pair[1] & 15 : pair[1] >> 4) : pair[1]);
            }
            continue;
        }
        switch (pair[1]) {
            case 0:  // end of line
                x = 0;
                ++y;
                break;
            case 1:
                return success();  // end of bitmap
            case 2: {
                std::uint8_t delta[2];
                if (auto s = read_bytes(in, delta, 2, "RLE pixel data"); !s) return s;
                // A delta moves relative to the current position and does not reset x. It may
                // leave the image, which `put` and the loop condition handle.
                x += delta[0];
                y += delta[1];
                break;
            }
            default: {
                const unsigned count = pair[1];
                // Literal groups are padded to an even byte count. Five RLE4 pixels take 3 bytes
                // and 4 are read; the largest RLE8 group, 255, reads 256 and just fits `literal`.
                const unsigned bytes = four ? (count + 1) / 2 : count;
                std::uint8_t literal[256];
                if (auto s = read_bytes(in, literal, bytes + (bytes & 1), "RLE pixel data"); !s) {
                    return s;
                }
                for (unsigned i = 0; i < count; ++i) {
                    put(four ? ((i & 1) ? literal[i / 2] & 15 : literal[i / 2] >> 4) : literal[i]);
                }
            }
        }
    }
    return success();
}

// The header's compression, bit depth and masks, as far as this decoder reads them.
Status check_header(const char* fmt, const DibHeader& d, bool icon) {
    switch (d.compression) {
        case kRgb:
        case kRle8:
        case kRle4:
        case kBitfields:
        case kAlphaBitfields:
            break;
        case kJpeg:
            return unsupported_feature(fmt, "JPEG compression");
        case kPng:
            return unsupported_feature(fmt, "PNG compression");
        default:
            return format_error(fmt, "unknown compression " + std::to_string(d.compression));
    }
    if (is_rle(d) && icon) return format_error(fmt, "run-length encoded icon bitmap");
    if ((d.compression == kRle8 && d.bits != 8) || (d.compression == kRle4 && d.bits != 4)) {
        return format_error(
            fmt, "compression does not match " + std::to_string(d.bits) + " bits per pixel");
    }
    if (d.has_masks && d.bits != 16 && d.bits != 32) {
        return format_error(fmt, "bit fields with " + std::to_string(d.bits) + " bits per pixel");
    }
    // Later code depends on this list: palette lookups need at most 8 bits, and convert_row treats
    // what is neither indexed nor 24-bit as 16 or 32.
    if (d.bits != 1 && d.bits != 4 && d.bits != 8 && d.bits != 16 && d.bits != 24 && d.bits != 32) {
        return format_error(fmt, "invalid bits per pixel " + std::to_string(d.bits));
    }
    return success();
}

// The output's size, orientation and layout. Fills in the masks that 16- and 32-bit pixels
// without bit fields imply (an icon's 32-bit pixels carry alpha).
Result<Plan> plan_for(const char* fmt, DibHeader& d, bool icon) {
    Plan plan;
    if (d.width <= 0) return format_error(fmt, "width must be at least 1");
    std::int64_t height = d.height;
    if (height < 0) {
        if (is_rle(d)) return format_error(fmt, "a run-length encoded bitmap cannot be top-down");
        plan.top_down = true;
        height = -height;
    }
    // Halved before the zero test, so an icon height of 1 is refused too; a stored 64 means 32
    // rows of colour and 32 of mask.
    if (icon) height /= 2;
    if (height == 0) return format_error(fmt, "height must be at least 1");
    plan.width = static_cast<std::uint32_t>(d.width);
    plan.height = static_cast<std::uint32_t>(height);

    if (!d.has_masks && d.bits == 16) {
        // Without masks, 16-bit pixels are 5-5-5 with the top bit ignored. The masks are written
        // back into `d`, so this must run before bit_fields.
        d.masks[0] = 0x7c00, d.masks[1] = 0x03e0, d.masks[2] = 0x001f, d.masks[3] = 0;
    } else if (!d.has_masks && d.bits == 32) {
        d.masks[0] = 0xff0000, d.masks[1] = 0xff00, d.masks[2] = 0xff;
        d.masks[3] = icon ? 0xff000000u : 0;
    }
    // Run-length images need alpha for the pixels their data skips, and icons for their mask.
    // Otherwise alpha is kept only when a mask supplies it.
    const bool field_alpha = d.bits >= 16 && d.bits != 24 && d.masks[3] != 0;
    plan.layout = (is_rle(d) || icon || field_alpha) ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
    return plan;
}

// The four channels' bit fields of 16- and 32-bit pixels; empty ones for the others.
Result<std::array<BitField, 4>> bit_fields(const char* fmt, const DibHeader& d) {
    std::array<BitField, 4> fields;
    if (d.bits != 16 && d.bits != 32) return fields;
    for (int i = 0; i < 4; ++i) {
        auto c = make_bit_field(fmt, d.masks[i]);
        MORVEX_TRY(c);
        fields[i] = std::move(c).value();
    }
    return fields;
}

// The colour table: four bytes per entry (three in the old core header), missing entries
// black. A table the pixel offset cuts short keeps the entries before the pixels. Leaves the
// reader at the pixels.
Result<Palette> read_colour_table(StreamReader& in, const DibHeader& d, const DibSource& source) {
    const char* fmt = in.format;
    Palette palette{};
    const unsigned entry_bytes = d.header_size == 12 ? 3 : 4;
    std::uint64_t entries = d.colours_used;
    // A count of 0 stands for the full table, such as 16 entries at 4 bits.
    if (d.bits <= 8 && entries == 0) entries = std::uint64_t{1} << d.bits;
    // The count matters when entries will be stored or skipped. For direct-colour pixels with a
    // known offset it is ignored, as the jump to the offset passes over the table.
    if (entries > 256 && (d.bits <= 8 || !source.pixel_offset)) {
        return format_error(fmt, "colour table with " + std::to_string(entries) + " entries");
    }
    if (d.bits <= 8) {
        // With the reader at 54 and pixels at 118, four-byte entries leave room for (118 - 54) / 4
        // = 16, even if the header claims 256. The other palette entries stay black.
        if (source.pixel_offset && *source.pixel_offset >= in.offset) {
            entries =
                std::min<std::uint64_t>(entries, (*source.pixel_offset - in.offset) / entry_bytes);
        }
        for (std::uint64_t i = 0; i < entries; ++i) {
            std::uint8_t e[4];
            MORVEX_TRY(read_bytes(in, e, entry_bytes, "colour table"));
            palette[4 * i] = e[2];
            palette[4 * i + 1] = e[1];
            palette[4 * i + 2] = e[0];
        }
    } else if (!source.pixel_offset) {
        MORVEX_TRY(skip_bytes(in, entries * entry_bytes, "colour table"));
    }
    // The reader can only be moved ahead here, so an offset behind it is an error; a gap before
    // the pixels is skipped.
    if (source.pixel_offset) {
        if (*source.pixel_offset < in.offset) {
            return format_error(fmt, "pixel data offset " + std::to_string(*source.pixel_offset) +
                                         " lies inside the headers");
        }
        MORVEX_TRY(skip_bytes(in, *source.pixel_offset - in.offset, "pixel data"));
    }
    return palette;
}

// The stored rows, each padded to four bytes, bottom-up unless the plan says top-down.
Status read_rows(StreamReader& in, const DibHeader& d, const Plan& plan, const Palette& palette,
                 const std::array<BitField, 4>& fields, DecodedImage& image) {
    const unsigned channels = samples_per_pixel(plan.layout);
    // Rounds the row's bits up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, so 16
    // bytes. The product is 64-bit because width times depth can exceed 32 bits.
    const std::size_t stride =
        static_cast<std::size_t>((std::uint64_t{plan.width} * d.bits + 31) / 32 * 4);
    const std::size_t row_bytes = std::size_t{plan.width} * channels;
    std::vector<std::uint8_t> row(stride);
    for (std::uint32_t y = 0; y < plan.height; ++y) {
        MORVEX_TRY(read_bytes(in, row.data(), stride, "pixel data"));
        const std::uint32_t dy = plan.top_down ? y : plan.height - 1 - y;
        convert_row(d, row.data(), image.data.data() + dy * row_bytes, plan.width, channels,
                    palette, fields.data());
    }
    return success();
}

// An icon's AND mask, one bit a pixel, which gives transparency unless a 32-bit image
// carries alpha of its own; it is read either way, as the entry is incomplete without it.
Status apply_and_mask(StreamReader& in, const DibHeader& d, const Plan& plan, DecodedImage& image) {
    std::uint8_t* out = image.data.data();
    bool use_mask = true;
    // Looks at the decoded alpha bytes and stops at the first non-zero one, which means the image
    // has its own alpha. If all are 0, the mask decides, as otherwise the whole icon would be
    // invisible.
    if (d.bits == 32 && d.masks[3] != 0) {
        for (std::size_t i = 3; i < image.data.size && use_mask; i += 4) use_mask = out[i] == 0;
    }
    const std::size_t mask_stride = (std::size_t{plan.width} + 31) / 32 * 4;
    std::vector<std::uint8_t> row(mask_stride);
    for (std::uint32_t y = 0; y < plan.height; ++y) {
        MORVEX_TRY(read_bytes(in, row.data(), mask_stride, "AND mask"));
        if (!use_mask) continue;
        const std::uint32_t dy = plan.top_down ? y : plan.height - 1 - y;
        std::uint8_t* dst = out + dy * std::size_t{plan.width} * 4;
        for (std::uint32_t x = 0; x < plan.width; ++x) {
            // A set mask bit means transparent. This replaces the alpha that convert_row wrote.
            dst[4 * std::size_t{x} + 3] = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;
        }
    }
    return success();
}

}  // namespace

Result<DecodedImage> decode_dib(StreamReader& in, const DibSource& source) {
    const char* fmt = in.format;
    auto header = read_header(in, source.header_size);
    MORVEX_TRY(header);
    DibHeader d = std::move(header).value();
    MORVEX_TRY(check_header(fmt, d, source.icon));
    auto planned = plan_for(fmt, d, source.icon);
    MORVEX_TRY(planned);
    const Plan& plan = planned.value();
    // Comes before the pixel buffer is allocated, so a refused size costs no such allocation.
    MORVEX_TRY(admit_decoded_size(plan.width, plan.height, plan.layout));
    auto fields = bit_fields(fmt, d);
    MORVEX_TRY(fields);
    auto palette = read_colour_table(in, d, source);
    MORVEX_TRY(palette);

    const std::size_t size = decoded_size(plan.width, plan.height, plan.layout);
    // Run-length data may leave pixels untouched, so its buffer must start zeroed. read_rows fills
    // each output row completely and needs no clearing.
    DecodedImage image{plan.width, plan.height, plan.layout,
                       is_rle(d) ? zeroed_bytes(size) : uninitialised_bytes(size)};
    if (is_rle(d)) {
        MORVEX_TRY(decode_rle(in, d, plan, palette.value(), image.data.data()));
        return image;
    }
    MORVEX_TRY(read_rows(in, d, plan, palette.value(), fields.value(), image));
    // Must follow read_rows: the mask is stored after the colour rows, and the choice to use it
    // depends on their decoded alpha.
    if (source.icon) MORVEX_TRY(apply_and_mask(in, d, plan, image));
    return image;
}

}  // namespace morvex
