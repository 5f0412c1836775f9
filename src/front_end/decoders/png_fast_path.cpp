#include "front_end/decoders/png_fast_path.hpp"

#include <libdeflate.h>

#include <cstring>
#include <memory>

#include "front_end/base/byte_order.hpp"
#include "front_end/base/png_predictors.hpp"

namespace morvex {

namespace {

constexpr std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr std::uint32_t kLargestChunk = 0x7fffffffu;

struct Chunk {
    const std::uint8_t* type;
    const std::uint8_t* data;
    std::uint32_t length;
};

// The chunk at `at`, its CRC checked, or nothing.
std::optional<Chunk> chunk_at(const std::uint8_t* data, std::size_t size, std::size_t at) {
    if (size - at < 12) return std::nullopt;
    const std::uint32_t length = be32(data + at);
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

// One row, `raw` (the filtered bytes) lying ahead of `out` in the same buffer: each output
// byte is written only after every raw byte at or before its position has been read. Each
// byte is the filtered byte plus its predictor modulo 256, the format's rule: the 8-bit
// wrapping here and in the vector loops is kept on purpose and pinned bit for bit by
// PngFastPath.PlainFilesDecodeAsTheUsualDecoderDoes against libspng.
template <unsigned kBpp>
void unfilter_scalar(int type, const std::uint8_t* raw, const std::uint8_t* prev, std::uint8_t* out,
                     std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t a = i >= kBpp ? out[i - kBpp] : 0;
        const std::uint8_t c = i >= kBpp ? prev[i - kBpp] : 0;
        const std::uint8_t b = prev[i];
        int predictor = 0;
        switch (type) {
            case 1:
                predictor = a;
                break;
            case 2:
                predictor = b;
                break;
            case 3:
                predictor = average_predictor(a, b);
                break;
            case 4:
                predictor = paeth_predictor(a, b, c);
                break;
            default:
                break;
        }
        out[i] = static_cast<std::uint8_t>(raw[i] + predictor);
    }
}

#if defined(__SSE2__)
inline __m128i load4(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
inline void store4(std::uint8_t* p, __m128i v) {
    const std::int32_t bytes = _mm_cvtsi128_si32(v);
    std::memcpy(p, &bytes, 4);
}

// Four-byte pixels, one at a time for the filters that depend on the pixel before.
void unfilter_rgba(int type, const std::uint8_t* raw, const std::uint8_t* prev, std::uint8_t* out,
                   std::size_t n) {
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = 0;
    switch (type) {
        case 1: {
            __m128i a = zero;
            for (; i < n; i += 4) {
                a = _mm_add_epi8(load4(raw + i), a);
                store4(out + i, a);
            }
            return;
        }
        case 2:
            for (; i + 16 <= n; i += 16) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + i));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi8(x, b));
            }
            for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(raw[i] + prev[i]);
            return;
        case 3: {
            __m128i a = zero;
            for (; i < n; i += 4) {
                a = _mm_add_epi8(load4(raw + i), average_predictor_epu8(a, load4(prev + i)));
                store4(out + i, a);
            }
            return;
        }
        case 4: {
            __m128i a = zero, c = zero;  // in 16-bit lanes
            for (; i < n; i += 4) {
                const __m128i b = _mm_unpacklo_epi8(load4(prev + i), zero);
                const __m128i predictor = paeth_predictor_epi16(a, b, c);
                const __m128i x = _mm_unpacklo_epi8(load4(raw + i), zero);
                a = _mm_and_si128(_mm_add_epi16(x, predictor), _mm_set1_epi16(0xff));
                store4(out + i, _mm_packus_epi16(a, zero));
                c = b;
            }
            return;
        }
        default:
            std::memmove(out, raw, n);
            return;
    }
}
#endif

// Unfilters the inflated scanlines in place, the rows moving up by one byte each as their
// filter bytes drop out. False for a filter type beyond 4.
template <unsigned kBpp>
bool unfilter_in_place(std::uint8_t* buffer, std::size_t row_bytes, std::uint32_t height) {
    const ByteBuffer zero_row = zeroed_bytes(row_bytes);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* line = buffer + std::size_t{y} * (row_bytes + 1);
        const int type = line[0];
        if (type > 4) return false;
        std::uint8_t* out = buffer + std::size_t{y} * row_bytes;
        const std::uint8_t* prev = y > 0 ? out - row_bytes : zero_row.data();
#if defined(__SSE2__)
        if constexpr (kBpp == 4) {
            unfilter_rgba(type, line + 1, prev, out, row_bytes);
            continue;
        }
#endif
        unfilter_scalar<kBpp>(type, line + 1, prev, out, row_bytes);
    }
    return true;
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
    if (!admit_decoded_size(width, height, plain_layout(h))) return false;
    // The first chunk after the header: an IDAT, or the file is left to the usual decoder.
    return std::memcmp(data + 8 + 12 + 13 + 4, "IDAT", 4) == 0;
}

namespace {

// The image's zlib stream: where it lies for one IDAT chunk, joined for several.
struct ZlibStream {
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
        if (!is(*chunk, "IEND") || chunk->length != 0 || idat_count == 0) return std::nullopt;
        if (at + 12 != size) return std::nullopt;
        break;
    }
    if (idat_count == 1) return stream;
    stream.joined = uninitialised_bytes(stream.size);
    std::size_t used = 0;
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
        const std::optional<ZlibStream> stream = image_data(data, size);
        if (!stream) return std::nullopt;
        inflated = inflate_exactly(*stream, (row_bytes + 1) * height);
        if (!inflated) return std::nullopt;
    }
    ByteBuffer pixels = std::move(*inflated);
    const bool unfiltered = layout == PixelLayout::Rgba8
                                ? unfilter_in_place<4>(pixels.data(), row_bytes, height)
                                : unfilter_in_place<3>(pixels.data(), row_bytes, height);
    if (!unfiltered) return std::nullopt;
    pixels.size = row_bytes * height;
    return DecodedImage{width, height, layout, std::move(pixels)};
}

}  // namespace morvex
