/*
 * Turns a whole PNG in memory into pixels in stages: the head is tested, the IDAT payloads are
 * gathered into one zlib stream, the stream is inflated, and the rows are unfiltered in the buffer
 * it was inflated into. Input that a stage does not take yields nothing, and the caller goes on to
 * libspng. Bounds and CRCs are checked in chunk_at, so the steps after it read lengths and fields
 * without testing them again.
 */
#include "front_end/decoders/png_fast_path.hpp"

#include <libdeflate.h>

#include <cstring>
#include <memory>

#include "front_end/base/byte_order.hpp"
#include "front_end/decoders/png_unfilter.hpp"

namespace morvex {

namespace {

constexpr std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr std::uint32_t kLargestChunk = 0x7fffffffu;

// Borrows from the file's bytes, so it is valid only as long as they are.
struct Chunk {
    const std::uint8_t* type;
    const std::uint8_t* data;
    std::uint32_t length;
};

// The chunk at `at`, its CRC checked, or nothing.
std::optional<Chunk> chunk_at(const std::uint8_t* data, std::size_t size, std::size_t at) {
    // Length, type and CRC take 12 bytes even without data. `at` must not exceed `size`, or the
    // unsigned difference wraps.
    if (size - at < 12) return std::nullopt;
    const std::uint32_t length = be32(data + at);
    // Subtracting from what is left cannot wrap, as a sum with `length` could. With size 100 and
    // at 33, a length of 55 passes and 56 fails.
    if (length > kLargestChunk || size - at - 12 < length) return std::nullopt;
    const std::uint8_t* type = data + at + 4;
    if (libdeflate_crc32(0, type, std::size_t{length} + 4) != be32(type + 4 + length)) {
        return std::nullopt;
    }
    return Chunk{type, type + 4, length};
}

bool is(const Chunk& chunk, const char* type) {
    return std::memcmp(chunk.type, type, 4) == 0;
}

// The layout an IHDR's colour type (6 or 2) gives.
PixelLayout plain_layout(const std::uint8_t* ihdr) {
    return ihdr[9] == 6 ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
}

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};

}  // namespace

bool plain_png_head(const std::uint8_t* data, std::size_t size) {
    if (size < kPlainHeadBytes || std::memcmp(data, kSignature, 8) != 0) return false;
    const std::optional<Chunk> header = chunk_at(data, size, 8);
    if (!header || !is(*header, "IHDR") || header->length != 13) return false;
    const std::uint8_t* h = header->data;
    const std::uint32_t width = be32(h);
    const std::uint32_t height = be32(h + 4);
    if (width == 0 || height == 0 || width > kLargestChunk || height > kLargestChunk) return false;
    if (h[8] != 8 || (h[9] != 2 && h[9] != 6) || h[10] != 0 || h[11] != 0 || h[12] != 0) {
        return false;
    }
    // A refusal is only a false here; in decode_png_memory, admit_header then repeats the test and
    // returns the error.
    if (!admit_decoded_size(width, height, plain_layout(h))) return false;
    // The first chunk after the header: an IDAT, or the file is left to the usual decoder.
    return std::memcmp(data + 8 + 12 + 13 + 4, "IDAT", 4) == 0;
}

namespace {

// The image's zlib stream: where it lies for one IDAT chunk, joined for several.
struct ZlibStream {
    // Points into the caller's file or into `joined`, so it must outlive neither.
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    ByteBuffer joined;
};

// The IDAT chunks, which must follow the header one after the other, then IEND and the end
// of the file.
std::optional<ZlibStream> image_data(const std::uint8_t* data, std::size_t size) {
    const std::size_t first_idat = 8 + 12 + 13;
    ZlibStream stream;
    std::size_t idat_count = 0;
    for (std::size_t at = first_idat;;) {
        const std::optional<Chunk> chunk = chunk_at(data, size, at);
        if (!chunk) return std::nullopt;
        if (is(*chunk, "IDAT")) {
            if (idat_count++ == 0) stream.data = chunk->data;
            stream.size += chunk->length;
            at += std::size_t{chunk->length} + 12;
            continue;
        }
        // Other chunks end the attempt too: a tRNS, for one, would change the layout.
        if (!is(*chunk, "IEND") || chunk->length != 0 || idat_count == 0) return std::nullopt;
        if (at + 12 != size) return std::nullopt;
        break;
    }
    if (idat_count == 1) return stream;
    stream.joined = uninitialised_bytes(stream.size);
    std::size_t used = 0;
    // The first pass has checked these lengths. Payloads of 10, 0 and 5 bytes are read at chunk
    // offsets 33, 55 and 67.
    for (std::size_t pos = first_idat; used < stream.size;) {
        const std::uint32_t length = be32(data + pos);
        std::memcpy(stream.joined.data() + used, data + pos + 8, length);
        used += length;
        pos += std::size_t{length} + 12;
    }
    stream.data = stream.joined.data();
    return stream;
}

// The stream inflated, if it inflates to exactly `inflated_size` bytes and ends there.
std::optional<ByteBuffer> inflate_exactly(const ZlibStream& stream, std::size_t inflated_size) {
    ByteBuffer out = uninitialised_bytes(inflated_size);
    std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(
        libdeflate_alloc_decompressor());
    if (!decompressor) throw std::bad_alloc();
    std::size_t used_in = 0;
    std::size_t used_out = 0;
    // Because used_out is passed, libdeflate reports success for short output as well, so both
    // counts need comparing.
    if (libdeflate_zlib_decompress_ex(decompressor.get(), stream.data, stream.size, out.data(),
                                      inflated_size, &used_in, &used_out) != LIBDEFLATE_SUCCESS ||
        used_in != stream.size || used_out != inflated_size) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<DecodedImage> decode_plain_png(const std::uint8_t* data, std::size_t size) {
    if (!plain_png_head(data, size)) return std::nullopt;
    const std::uint8_t* h = data + 8 + 8;
    const std::uint32_t width = be32(h);
    const std::uint32_t height = be32(h + 4);
    const PixelLayout layout = plain_layout(h);
    const std::size_t row_bytes = std::size_t{width} * bytes_per_pixel(layout);

    std::optional<ByteBuffer> inflated;
    {
        // The block frees any joined copy before the unfiltering starts.
        const std::optional<ZlibStream> stream = image_data(data, size);
        if (!stream) return std::nullopt;
        // Each row carries a leading filter byte: 100 RGB pixels by 10 rows inflate to 301 * 10 =
        // 3010 bytes.
        inflated = inflate_exactly(*stream, (row_bytes + 1) * height);
        if (!inflated) return std::nullopt;
    }
    ByteBuffer pixels = std::move(*inflated);
    // In place works because row y is read from y * (row_bytes + 1) + 1 and written to y *
    // row_bytes, always behind the reading.
    if (!unfilter_scanlines(pixels.data(), pixels.data(), row_bytes, height,
                            bytes_per_pixel(layout))) {
        return std::nullopt;
    }
    // The rows now lie packed at the front, so the `height` bytes left over are cut off: 3010
    // becomes 3000.
    pixels.size = row_bytes * height;
    return DecodedImage{width, height, layout, std::move(pixels)};
}

}  // namespace morvex
