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

// How a pixel is stored, not how it is delivered: the Bgr and Bgra kinds come out in RGB order.
// Bgr15 also serves 16-bit pixels whose top bit is not alpha.
enum class Kind { Grey8, GreyAlpha8, Bgr15, Bgra16, Bgr24, Bgra32, Index8, Index16 };

std::uint8_t five_to_eight(unsigned v) {
    // Adding 15, half of 31 rounded down, rounds to nearest: 16 gives (4080 + 15) / 31 = 132, and
    // 31 gives exactly 255.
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
            // Red is in bits 10 to 14, green in 5 to 9 and blue in 0 to 4. The value 0x83E0 is
            // full green, and as Bgra16 its top bit makes it opaque. Bgr15 writes three bytes
            // only, matching the Rgb8 layout.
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
        // Not reached from the callers here: emit handles indexed pixels on its own path, and the
        // colour map's kind comes from direct_kind, which returns no index kind.
        case Kind::Index8:
        case Kind::Index16:
            break;
    }
}

// Settled from the header before any pixel is read, so that the later steps need not look at image
// types again. For indexed images `layout` follows the colour map's entries, while `stored_bytes`
// is the size of an index.
struct Plan {
    Kind kind = Kind::Bgr24;
    Kind map_kind = Kind::Bgr24;  // the colour map's entries, for indexed pixels
    unsigned stored_bytes = 3;    // bytes per stored pixel
    PixelLayout layout = PixelLayout::Rgb8;
    bool rle = false;

    bool indexed() const { return kind == Kind::Index8 || kind == Kind::Index16; }
};

// Serves both true-colour pixels and colour map entries. The descriptor's alpha bits matter only
// at 16 bits; 15-bit values are treated as having no alpha whatever it says.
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
        // Takes Bgr15 and Bgr24. The index kinds would land here too, which is why plan_for passes
        // the colour map's kind for them.
        default:
            return PixelLayout::Rgb8;
    }
}

struct Palette {
    std::uint32_t first = 0;
    std::vector<std::uint8_t> entries;  // converted, `channels` bytes each
    // Set for every image, also one without a colour map, because the pixel readers take their
    // output bytes per pixel from here.
    unsigned channels = 3;
};

// Converts `count` stored pixels (direct or index) into the output. Returns the first index
// outside the colour map, or -1 when every pixel was converted.
std::int64_t emit(const Plan& plan, const Palette& palette, const std::uint8_t* src,
                  std::size_t src_step, std::uint8_t* dst, std::size_t count, unsigned channels) {
    // A src_step of 0 reads the same stored pixel again and again, which is how a run is expanded.
    // `channels` must equal palette.channels, as it does in both callers, since it is also the
    // size of a colour map entry.
    if (!plan.indexed()) {
        for (std::size_t i = 0; i < count; ++i, src += src_step, dst += channels) {
            convert_direct(plan.kind, src, dst);
        }
        return -1;
    }
    const std::size_t entries = palette.entries.size() / palette.channels;
    for (std::size_t i = 0; i < count; ++i, src += src_step, dst += channels) {
        const std::uint32_t index = plan.kind == Kind::Index8 ? src[0] : le16(src);
        // The first comparison guards the subtraction, which would wrap round for an index below
        // `first`. With first = 16 and 4 entries, 16 to 19 are valid and 20 is returned as the
        // offending index.
        if (index < palette.first || index - palette.first >= entries) return index;
        std::memcpy(dst, palette.entries.data() + std::size_t{index - palette.first} * channels,
                    channels);
    }
    return -1;
}

ContextError bad_index(std::int64_t index) {
    return format_error(kName, "colour map index " + std::to_string(index) + " out of range");
}

// The 18-byte file header's fields.
struct Header {
    unsigned id_length = 0;
    unsigned map_type = 0;
    unsigned image_type = 0;
    std::uint32_t map_first = 0;
    std::uint32_t map_length = 0;
    unsigned map_bits = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned bits = 0;
    unsigned descriptor = 0;

    // The low four bits; bits 4 and 5 of the same byte give the origin and are used by orient.
    unsigned alpha_bits() const { return descriptor & 15; }
};

Result<Header> read_header(StreamReader& in) {
    std::uint8_t h[18];
    MORVEX_TRY(read_bytes(in, h, sizeof h, "header"));
    // Two-byte fields are stored low byte first. Bytes 8 to 11, the image's position on a screen,
    // are not kept.
    return Header{.id_length = h[0],
                  .map_type = h[1],
                  .image_type = h[2],
                  .map_first = le16(h + 3),
                  .map_length = le16(h + 5),
                  .map_bits = h[7],
                  .width = le16(h + 12),
                  .height = le16(h + 14),
                  .bits = h[16],
                  .descriptor = h[17]};
}

// What the pixels are, from the image type and the pixel size.
Result<Kind> pixel_kind(const Header& h) {
    switch (h.image_type) {
        case 0:
            return format_error(kName, "the file holds no image data");
        case 1:
        // Types 9, 10 and 11 are the run-length forms of 1, 2 and 3. They give the same kinds
        // here, and plan_for records the compression separately.
        case 9:
            if (h.map_type != 1) {
                return format_error(kName, "colour-mapped image without a colour map");
            }
            if (h.bits != 8 && h.bits != 16) {
                return unsupported_feature(kName,
                                           std::to_string(h.bits) + "-bit colour map indices");
            }
            return h.bits == 8 ? Kind::Index8 : Kind::Index16;
        case 2:
        case 10:
            return direct_kind(h.bits, h.alpha_bits());
        case 3:
        case 11:
            if (h.bits != 8 && h.bits != 16) {
                return unsupported_feature(kName, std::to_string(h.bits) + "-bit grey pixels");
            }
            return h.bits == 8 ? Kind::Grey8 : Kind::GreyAlpha8;
        case 32:
        case 33:
            return unsupported_feature(kName, "Huffman-compressed images");
        default:
            return format_error(kName, "unknown image type " + std::to_string(h.image_type));
    }
}

Result<Plan> plan_for(const Header& h) {
    if (h.map_type > 1) {
        return format_error(kName, "invalid colour map type " + std::to_string(h.map_type));
    }
    Plan plan;
    plan.rle = h.image_type >= 9 && h.image_type <= 11;
    auto kind = pixel_kind(h);
    MORVEX_TRY(kind);
    plan.kind = kind.value();
    // Rounds up to whole bytes, so 15-bit pixels take (15 + 7) / 8 = 2. pixel_kind has limited the
    // size to 32 bits by now, hence 4 bytes at most, which the packet buffer in read_rle_pixels
    // depends on.
    plan.stored_bytes = (h.bits + 7) / 8;
    if (plan.indexed()) {
        auto map_kind = direct_kind(h.map_bits, h.alpha_bits());
        MORVEX_TRY(map_kind);
        plan.map_kind = map_kind.value();
    }
    plan.layout = layout_of(plan.indexed() ? plan.map_kind : plan.kind);
    if (h.width == 0 || h.height == 0) {
        return format_error(kName, "width and height must be at least 1");
    }
    return plan;
}

// Skips the image ID and reads the colour map, converted to the output layout when the
// pixels index it.
Result<Palette> read_palette(StreamReader& in, const Header& h, const Plan& plan) {
    // The image ID, the colour map and the pixels follow one another in the file, so this must run
    // after read_header and before either pixel reader.
    MORVEX_TRY(skip_bytes(in, h.id_length, "image ID"));
    Palette palette;
    palette.channels = samples_per_pixel(plan.layout);
    if (h.map_type != 1) return palette;
    const std::size_t entry_bytes = (h.map_bits + 7) / 8;
    std::vector<std::uint8_t> stored(entry_bytes * h.map_length);
    MORVEX_TRY(read_bytes(in, stored.data(), stored.size(), "colour map"));
    // A true-colour or grey image may carry a colour map too. Its bytes had to be read to reach
    // the pixels, but they are not converted.
    if (!plan.indexed()) return palette;
    // Entry i of the table answers to index first + i; emit subtracts `first` again.
    palette.first = h.map_first;
    palette.entries.resize(std::size_t{h.map_length} * palette.channels);
    for (std::size_t i = 0; i < h.map_length; ++i) {
        convert_direct(plan.map_kind, stored.data() + i * entry_bytes,
                       palette.entries.data() + i * palette.channels);
    }
    return palette;
}

// Uncompressed pixels, a row at a time.
Status read_plain_pixels(StreamReader& in, const Plan& plan, const Palette& palette,
                         DecodedImage& image) {
    const unsigned channels = palette.channels;
    std::vector<std::uint8_t> row(std::size_t{image.width} * plan.stored_bytes);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        MORVEX_TRY(read_bytes(in, row.data(), row.size(), "pixel data"));
        std::uint8_t* dst = image.data.data() + std::size_t{y} * image.width * channels;
        const std::int64_t bad =
            emit(plan, palette, row.data(), plan.stored_bytes, dst, image.width, channels);
        if (bad >= 0) return bad_index(bad);
    }
    return success();
}

// Run-length packets, which may run across row ends; a packet running past the last pixel is
// cut short.
Status read_rle_pixels(StreamReader& in, const Plan& plan, const Palette& palette,
                       DecodedImage& image) {
    const unsigned channels = palette.channels;
    const std::size_t pixels = std::size_t{image.width} * image.height;
    // Room for the largest packet: 128 pixels of 4 bytes.
    std::uint8_t stored[4 * 128];
    std::size_t done = 0;
    while (done < pixels) {
        auto head = next_byte(in);
        MORVEX_TRY(head);
        if (head.value() < 0) return truncated(in, "pixel data");
        // The low seven bits hold the count less one and the top bit marks a run. 0x83 is one
        // stored pixel repeated 4 times; 0x03 is followed by 4 separate pixels. A count of at
        // least 1 means that every packet moves the loop forward.
        const std::size_t count = std::size_t(head.value() & 0x7f) + 1;
        const std::size_t used = std::min(count, pixels - done);
        const bool run = (head.value() & 0x80) != 0;
        const std::size_t stored_count = run ? 1 : count;
        // Reads the packet's full stored length even when `used` is smaller; only the writing is
        // cut short, which keeps emit inside the image.
        MORVEX_TRY(read_bytes(in, stored, stored_count * plan.stored_bytes, "pixel data"));
        const std::int64_t bad = emit(plan, palette, stored, run ? 0 : plan.stored_bytes,
                                      image.data.data() + done * channels, used, channels);
        if (bad >= 0) return bad_index(bad);
        done += used;
    }
    return success();
}

// Stored rows run bottom to top unless descriptor bit 5 is set, and pixels run right to left
// when bit 4 is set; this turns them top to bottom and left to right.
void orient(DecodedImage& image, unsigned descriptor, unsigned channels) {
    std::uint8_t* out = image.data.data();
    const std::uint32_t width = image.width;
    const std::uint32_t height = image.height;
    const std::size_t row_bytes = std::size_t{width} * channels;
    if ((descriptor & 0x20) == 0) {
        // Stopping at half the height swaps each pair once; going on would swap them back. With 5
        // rows, 0 and 4 then 1 and 3 change places, and row 2 stays.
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
                // Swaps whole pixels rather than bytes, so the channels inside each pixel keep
                // their order.
                std::swap_ranges(row + std::size_t{x} * channels,
                                 row + std::size_t{x + 1} * channels,
                                 row + std::size_t{width - 1 - x} * channels);
            }
        }
    }
}

}  // namespace

// Everything that can be refused from the header alone, including the output size, is settled
// before the colour map is read and the pixel buffer allocated.
Result<DecodedImage> decode_tga(ImageFile& file) {
    StreamReader in{&file, kName};
    auto header = read_header(in);
    MORVEX_TRY(header);
    const Header& h = header.value();
    auto planned = plan_for(h);
    MORVEX_TRY(planned);
    const Plan& plan = planned.value();
    MORVEX_TRY(admit_decoded_size(h.width, h.height, plan.layout));
    auto palette = read_palette(in, h, plan);
    MORVEX_TRY(palette);

    const std::size_t size = decoded_size(h.width, h.height, plan.layout);
    DecodedImage image{h.width, h.height, plan.layout, uninitialised_bytes(size)};
    // Both readers fill the buffer in stored order and fail unless every pixel was written, so an
    // image with uninitialised bytes is not returned.
    MORVEX_TRY(plan.rle ? read_rle_pixels(in, plan, palette.value(), image)
                        : read_plain_pixels(in, plan, palette.value(), image));
    // Done last and on the whole image, because run-length packets may cross row ends and so are
    // easiest to write in the order they are stored.
    orient(image, h.descriptor, palette.value().channels);
    return image;
}

}  // namespace morvex
