// QOI through the format's reference decoder, delivered as RGB or RGBA as the header says.
// The reference decoder repeats the last pixel when the data runs out, so the chunk stream is
// walked first: it must cover every pixel and be followed by the end marker.

#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>

#include <climits>
#include <cstring>

#include "front_end/base/byte_order.hpp"
#include "front_end/decoders/decoders.hpp"

namespace morvex {
namespace {

constexpr const char* kName = "Qoi";
constexpr std::size_t kHeaderSize = 14;
constexpr std::uint8_t kEndMarker[8] = {0, 0, 0, 0, 0, 0, 0, 1};

// Checks that the chunks after the header describe `pixels` pixels and end in the marker.
Status check_chunk_stream(const std::vector<std::uint8_t>& bytes, std::uint64_t pixels) {
    const std::size_t chunks_end = bytes.size() - sizeof(kEndMarker);
    std::size_t p = kHeaderSize;
    std::uint64_t covered = 0;
    while (covered < pixels) {
        if (p >= chunks_end) return format_error(kName, "the pixel data ends early");
        const std::uint8_t op = bytes[p];
        std::size_t length = 1;
        std::uint64_t count = 1;
        if (op == 0xFE) {
            length = 4;
        } else if (op == 0xFF) {
            length = 5;
        } else if ((op & 0xC0) == 0x80) {
            length = 2;
        } else if ((op & 0xC0) == 0xC0) {
            count = (op & 0x3F) + 1u;
        }
        if (chunks_end - p < length) return format_error(kName, "the pixel data ends early");
        p += length;
        covered += count;
    }
    if (std::memcmp(bytes.data() + p, kEndMarker, sizeof(kEndMarker)) != 0) {
        return format_error(kName, "the end marker is missing after the pixel data");
    }
    return success();
}

}  // namespace

Result<DecodedImage> decode_qoi(ImageFile& file) {
    auto read = read_to_end(file);
    MORVEX_TRY(read);
    const std::vector<std::uint8_t>& bytes = read.value();
    if (bytes.size() < kHeaderSize + sizeof(kEndMarker)) {
        return format_error(kName, "the file is too short for a header and end marker");
    }
    if (std::memcmp(bytes.data(), "qoif", 4) != 0) return format_error(kName, "invalid magic");
    const std::uint32_t width = be32(bytes.data() + 4);
    const std::uint32_t height = be32(bytes.data() + 8);
    const std::uint8_t channels = bytes[12];
    const std::uint8_t colour_space = bytes[13];
    if (channels != 3 && channels != 4) {
        return format_error(kName, "invalid channel count " + std::to_string(channels));
    }
    if (colour_space > 1) {
        return format_error(kName, "invalid colour space " + std::to_string(colour_space));
    }
    const PixelLayout layout = channels == 3 ? PixelLayout::Rgb8 : PixelLayout::Rgba8;
    auto allowance = admit_decoded_size(width, height, layout);
    MORVEX_TRY(allowance);
    if (width == 0 || height == 0) return bad_dimensions();
    // The reference decoder counts in int and refuses 400 million pixels or more.
    if (std::uint64_t{width} * height >= QOI_PIXELS_MAX || bytes.size() > INT_MAX) {
        return error_message("Image size exceeds limit");
    }
    MORVEX_TRY(check_chunk_stream(bytes, std::uint64_t{width} * height));

    qoi_desc desc{};
    void* pixels = qoi_decode(bytes.data(), static_cast<int>(bytes.size()), &desc, channels);
    if (pixels == nullptr) throw std::bad_alloc();  // the header was checked above
    DecodedImage image{width, height, layout, {}};
    image.data.bytes.reset(static_cast<std::uint8_t*>(pixels));
    image.data.size = decoded_size(width, height, layout);
    return image;
}

}  // namespace morvex
