#include "front_end/png/png_output.hpp"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "effects/cpu_features.hpp"
#include "front_end/base/byte_order.hpp"
#include "front_end/base/png_predictors.hpp"
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace morvex {
namespace {

constexpr std::uint32_t kMaxChunkData = 2147483647u;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t bytes[4];
    store_be32(bytes, v);
    out.insert(out.end(), bytes, bytes + 4);
}

void put_chunk(std::vector<std::uint8_t>& out, const char type[4], const std::uint8_t* data,
               std::size_t length) {
    put_u32(out, static_cast<std::uint32_t>(length));
    const std::size_t type_at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + length);
    const std::uint32_t crc = libdeflate_crc32(0, out.data() + type_at, length + 4);
    put_u32(out, crc);
}

// Adaptive filtering: each scanline gets the filter (None, Sub, Up, Average, Paeth) whose
// output has the lowest score, the sum of the filtered bytes taken as signed magnitudes; the
// first of equal scores wins. One pass over the row scores all five without storing them, a
// second writes the winner. Bytes before the row's start count as 0 (so a = c = 0 in the
// first pixel), and `prev` is a row of zeros for the first scanline.
constexpr std::size_t kBpp = 4;
constexpr int kFilters = 5;

// The filtered byte read as a signed byte. The filters subtract modulo 256 and the scores
// read the result as two's complement, both on purpose; pinned bit for bit against the rule
// written out by PngFilters.EveryRowTakesTheFilterOfLowestScore.
inline std::uint32_t magnitude(std::uint8_t v) {
    const int s = static_cast<std::int8_t>(v);
    return static_cast<std::uint32_t>(s < 0 ? -s : s);
}

// Byte i of the row under filter f, with a = cur[i - 4], b = prev[i], c = prev[i - 4].
inline std::uint8_t filtered_byte(int f, std::uint8_t x, std::uint8_t a, std::uint8_t b,
                                  std::uint8_t c) {
    switch (f) {
        case 1:
            return static_cast<std::uint8_t>(x - a);
        case 2:
            return static_cast<std::uint8_t>(x - b);
        case 3:
            return static_cast<std::uint8_t>(x - average_predictor(a, b));
        case 4:
            return static_cast<std::uint8_t>(x - paeth_predictor(a, b, c));
        default:
            return x;
    }
}

#if defined(__SSE2__)
struct Predictors {
    __m128i sub, up, average, paeth;  // the four predictions of sixteen bytes
};

inline __m128i load16(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The predictions for bytes i .. i + 15 (i >= 4).
inline Predictors predict16(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t i) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = load16(cur + i - kBpp), b = load16(prev + i), c = load16(prev + i - kBpp);
    const __m128i low = paeth_predictor_epi16(
        _mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
    const __m128i high = paeth_predictor_epi16(
        _mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
    return Predictors{a, b, average_predictor_epu8(a, b), _mm_packus_epi16(low, high)};
}

// |(int8) v| is min(v, 256 - v) in unsigned bytes; sad sums eight of them into each half.
inline __m128i add_magnitudes(__m128i sums, __m128i v) {
    const __m128i zero = _mm_setzero_si128();
    return _mm_add_epi64(sums, _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero));
}

inline std::uint64_t lanes_total(__m128i sums) {
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}
#endif

#if defined(__x86_64__)
// The scoring and writing loops 32 bytes wide, for processors with AVX2 (chosen at run time).
// The 16-bit Paeth lanes are unpacked and packed within each 128-bit half, which keeps the
// bytes in order; the scores do not depend on the order anyway.

struct WidePredictors {
    __m256i sub, up, average, paeth;
};

[[gnu::target("avx2")]] inline __m256i load32(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// paeth_predictor_epi16 in sixteen lanes.
[[gnu::target("avx2")]] inline __m256i paeth16_wide(__m256i a, __m256i b, __m256i c) {
    const __m256i dpa = _mm256_sub_epi16(b, c), dpb = _mm256_sub_epi16(a, c);
    const __m256i pa = _mm256_abs_epi16(dpa), pb = _mm256_abs_epi16(dpb);
    const __m256i pc = _mm256_abs_epi16(_mm256_add_epi16(dpa, dpb));
    const __m256i bc = _mm256_blendv_epi8(b, c, _mm256_cmpgt_epi16(pb, pc));
    const __m256i not_a = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
    return _mm256_blendv_epi8(a, bc, not_a);
}

[[gnu::target("avx2")]] inline WidePredictors predict32(const std::uint8_t* cur,
                                                        const std::uint8_t* prev, std::size_t i) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i a = load32(cur + i - kBpp), b = load32(prev + i), c = load32(prev + i - kBpp);
    const __m256i average = _mm256_sub_epi8(
        _mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
    const __m256i low = paeth16_wide(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero),
                                     _mm256_unpacklo_epi8(c, zero));
    const __m256i high = paeth16_wide(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero),
                                      _mm256_unpackhi_epi8(c, zero));
    return WidePredictors{a, b, average, _mm256_packus_epi16(low, high)};
}

[[gnu::target("avx2")]] inline __m256i add_magnitudes_wide(__m256i sums, __m256i v) {
    const __m256i zero = _mm256_setzero_si256();
    return _mm256_add_epi64(sums,
                            _mm256_sad_epu8(_mm256_min_epu8(v, _mm256_sub_epi8(zero, v)), zero));
}

// Adds the scores of bytes i, i + 32, ... (i >= 4) to `cost`; returns where it stopped.
[[gnu::target("avx2")]] std::size_t score_wide(const std::uint8_t* cur, const std::uint8_t* prev,
                                               std::size_t i, std::size_t n,
                                               std::uint64_t cost[kFilters]) {
    __m256i sums[kFilters];
    for (auto& sum : sums) sum = _mm256_setzero_si256();
    for (; i + 32 <= n; i += 32) {
        const __m256i x = load32(cur + i);
        const WidePredictors p = predict32(cur, prev, i);
        sums[0] = add_magnitudes_wide(sums[0], x);
        sums[1] = add_magnitudes_wide(sums[1], _mm256_sub_epi8(x, p.sub));
        sums[2] = add_magnitudes_wide(sums[2], _mm256_sub_epi8(x, p.up));
        sums[3] = add_magnitudes_wide(sums[3], _mm256_sub_epi8(x, p.average));
        sums[4] = add_magnitudes_wide(sums[4], _mm256_sub_epi8(x, p.paeth));
    }
    for (int f = 0; f < kFilters; ++f) {
        alignas(32) std::uint64_t lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums[f]);
        cost[f] += lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
    return i;
}

// Writes bytes i, i + 32, ... of the row under filter `best` (1 to 4); returns where it stopped.
[[gnu::target("avx2")]] std::size_t write_wide(const std::uint8_t* cur, const std::uint8_t* prev,
                                               std::size_t i, std::size_t n, int best,
                                               std::uint8_t* row) {
    for (; i + 32 <= n; i += 32) {
        const __m256i x = load32(cur + i);
        __m256i prediction;
        if (best == 1) {
            prediction = load32(cur + i - kBpp);
        } else if (best == 2) {
            prediction = load32(prev + i);
        } else {
            const WidePredictors p = predict32(cur, prev, i);
            prediction = best == 3 ? p.average : p.paeth;
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + i), _mm256_sub_epi8(x, prediction));
    }
    return i;
}
#endif

// Writes the filter byte and the filtered scanline with the lowest score into `out`.
void filter_row(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                std::uint8_t* out) {
    std::uint64_t cost[kFilters] = {0, 0, 0, 0, 0};
    const auto score_byte = [&](std::size_t i) {
        const std::uint8_t a = i >= kBpp ? cur[i - kBpp] : 0;
        const std::uint8_t c = i >= kBpp ? prev[i - kBpp] : 0;
        for (int f = 0; f < kFilters; ++f)
            cost[f] += magnitude(filtered_byte(f, cur[i], a, prev[i], c));
    };
    std::size_t i = 0;
    for (; i < std::min(n, kBpp); ++i) score_byte(i);
#if defined(__x86_64__)
    const bool wide = wide_vectors();
    if (wide) i = score_wide(cur, prev, i, n, cost);
#endif
#if defined(__SSE2__)
    {
        __m128i sums[kFilters] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                                  _mm_setzero_si128(), _mm_setzero_si128()};
        for (; i + 16 <= n; i += 16) {
            const __m128i x = load16(cur + i);
            const Predictors p = predict16(cur, prev, i);
            sums[0] = add_magnitudes(sums[0], x);
            sums[1] = add_magnitudes(sums[1], _mm_sub_epi8(x, p.sub));
            sums[2] = add_magnitudes(sums[2], _mm_sub_epi8(x, p.up));
            sums[3] = add_magnitudes(sums[3], _mm_sub_epi8(x, p.average));
            sums[4] = add_magnitudes(sums[4], _mm_sub_epi8(x, p.paeth));
        }
        for (int f = 0; f < kFilters; ++f) cost[f] += lanes_total(sums[f]);
    }
#endif
    for (; i < n; ++i) score_byte(i);

    int best = 0;
    for (int f = 1; f < kFilters; ++f) {
        if (cost[f] < cost[best]) best = f;
    }
    out[0] = static_cast<std::uint8_t>(best);
    std::uint8_t* row = out + 1;
    if (best == 0) {
        std::memcpy(row, cur, n);
        return;
    }
    const auto write_byte = [&](std::size_t k) {
        const std::uint8_t a = k >= kBpp ? cur[k - kBpp] : 0;
        const std::uint8_t c = k >= kBpp ? prev[k - kBpp] : 0;
        row[k] = filtered_byte(best, cur[k], a, prev[k], c);
    };
    i = 0;
    for (; i < std::min(n, kBpp); ++i) write_byte(i);
#if defined(__x86_64__)
    if (wide) i = write_wide(cur, prev, i, n, best, row);
#endif
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i x = load16(cur + i);
        __m128i prediction;
        if (best == 1) {
            prediction = load16(cur + i - kBpp);
        } else if (best == 2) {
            prediction = load16(prev + i);
        } else {
            const Predictors p = predict16(cur, prev, i);
            prediction = best == 3 ? p.average : p.paeth;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_sub_epi8(x, prediction));
    }
#endif
    for (; i < n; ++i) write_byte(i);
}

// ISA-L counts its input and output in 32 bits; longer runs go to it a gigabyte at a time.
constexpr std::size_t kCompressorPiece = std::size_t{1} << 30;

std::size_t level_buffer_bytes(int level) {
    switch (level) {
        case 1:
            return ISAL_DEF_LVL1_DEFAULT;
        case 2:
            return ISAL_DEF_LVL2_DEFAULT;
        case 3:
            return ISAL_DEF_LVL3_DEFAULT;
        default:
            return 0;
    }
}

}  // namespace

Result<ByteBuffer> zlib_compress(const std::uint8_t* data, std::size_t size, int level,
                                 std::size_t initial_capacity) {
    const auto failed = [](const char* why) {
        return error_message(std::string("compression failed: ") + why);
    };
    if (level < 0 || level > 3) return failed("no such level");
    // The stream's state holds its history window and hash table: too large for the stack.
    auto stream = std::make_unique<isal_zstream>();
    isal_deflate_init(stream.get());
    ByteBuffer level_buffer = uninitialised_bytes(level_buffer_bytes(level));
    stream->level = static_cast<std::uint32_t>(level);
    stream->level_buf = level_buffer.data();
    stream->level_buf_size = static_cast<std::uint32_t>(level_buffer.size);
    stream->gzip_flag = IGZIP_ZLIB;

    // Rarely more than the input, even for noise (ISA-L falls back to stored blocks).
    std::size_t capacity = initial_capacity != 0 ? initial_capacity : size + size / 64 + 1024;
    ByteBuffer out = uninitialised_bytes(capacity);
    std::size_t used = 0;
    std::size_t fed = 0;
    stream->next_in = const_cast<std::uint8_t*>(data);
    stream->avail_in = 0;
    stream->end_of_stream = size == 0;
    while (stream->internal_state.state != ZSTATE_END) {
        if (stream->avail_in == 0 && fed < size) {
            const std::size_t piece = std::min(kCompressorPiece, size - fed);
            stream->next_in = const_cast<std::uint8_t*>(data) + fed;
            stream->avail_in = static_cast<std::uint32_t>(piece);
            fed += piece;
            stream->end_of_stream = fed == size;
        }
        if (used == capacity) {
            ByteBuffer larger = uninitialised_bytes(2 * capacity);
            std::memcpy(larger.data(), out.data(), used);
            out = std::move(larger);
            capacity *= 2;
        }
        stream->next_out = out.data() + used;
        stream->avail_out = static_cast<std::uint32_t>(std::min(kCompressorPiece, capacity - used));
        const std::uint32_t avail_in = stream->avail_in;
        if (isal_deflate(stream.get()) != COMP_OK) return failed("rejected by the compressor");
        const auto written = static_cast<std::size_t>(stream->next_out - (out.data() + used));
        used += written;
        if (written == 0 && stream->avail_in == avail_in && stream->avail_out != 0 &&
            stream->internal_state.state != ZSTATE_END) {
            return failed("no progress");
        }
    }
    out.size = used;
    return out;
}

ByteBuffer filter_scanlines(const Rgba8Image& image) {
    const std::size_t row_bytes = std::size_t{image.width} * 4;
    ByteBuffer filtered = uninitialised_bytes((row_bytes + 1) * image.height);
    const ByteBuffer zero_row = zeroed_bytes(row_bytes);
    const std::uint8_t* pixels = image.pixels.data();
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* cur = pixels + y * row_bytes;
        const std::uint8_t* prev = y > 0 ? cur - row_bytes : zero_row.data();
        filter_row(cur, prev, row_bytes, filtered.data() + y * (row_bytes + 1));
    }
    return filtered;
}

namespace {

std::optional<ContextError> refusal(const Rgba8Image& image) {
    const auto fail = [](const char* why) {
        return with_context(error_message(why), "Failed to encode processed image as PNG");
    };
    if (image.width == 0) return fail("Zero width not allowed");
    if (image.height == 0) return fail("Zero height not allowed");
    if (image.width > 0x7fffffffu || image.height > 0x7fffffffu) {
        return fail("Image dimensions exceed the PNG limit of 2147483647 pixels");
    }
    return std::nullopt;
}

// Filters the image's rows into its own storage, which must hold (4 * width + 1) * height
// bytes. From the last row up: row y's output covers the image's rows y and y + 1 only, and
// row y + 1 is done by then, while row y - 1, which row y reads, lies wholly before it.
void filter_in_place(Rgba8Image& image) {
    const std::size_t row_bytes = std::size_t{image.width} * 4;
    const ByteBuffer zero_row = zeroed_bytes(row_bytes);
    ByteBuffer row = uninitialised_bytes(row_bytes + 1);
    std::uint8_t* pixels = image.pixels.data();
    for (std::uint32_t y = image.height; y-- > 0;) {
        const std::uint8_t* cur = pixels + std::size_t{y} * row_bytes;
        const std::uint8_t* prev = y > 0 ? cur - row_bytes : zero_row.data();
        filter_row(cur, prev, row_bytes, row.data());
        std::memcpy(pixels + std::size_t{y} * (row_bytes + 1), row.data(), row_bytes + 1);
    }
}

Result<std::vector<std::uint8_t>> encode_filtered(std::uint32_t width, std::uint32_t height,
                                                  ByteBuffer filtered);

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(const Rgba8Image& image) {
    if (auto why = refusal(image)) return std::move(*why);
    return encode_filtered(image.width, image.height, filter_scanlines(image));
}

Result<std::vector<std::uint8_t>> encode_png(Rgba8Image&& image) {
    if (auto why = refusal(image)) return std::move(*why);
    const std::size_t filtered_size = (std::size_t{image.width} * 4 + 1) * image.height;
    if (image.pixels.bytes.get_deleter().mapped < filtered_size) {
        return encode_png(static_cast<const Rgba8Image&>(image));
    }
    filter_in_place(image);
    ByteBuffer filtered = std::move(image.pixels);
    filtered.size = filtered_size;
    const std::uint32_t width = image.width;
    const std::uint32_t height = image.height;
    image = Rgba8Image{};
    return encode_filtered(width, height, std::move(filtered));
}

namespace {

Result<std::vector<std::uint8_t>> encode_filtered(std::uint32_t width, std::uint32_t height,
                                                  ByteBuffer filtered) {
    auto compressed = zlib_compress(filtered.data(), filtered.size);
    if (!compressed) {
        return with_context(std::move(compressed).error(),
                            "Failed to encode processed image as PNG");
    }
    filtered = ByteBuffer{};
    const ByteBuffer zlib = std::move(compressed).value();
    const std::size_t zlib_size = zlib.size;

    std::vector<std::uint8_t> png;
    png.reserve(zlib_size + 64 + (zlib_size / kMaxChunkData) * 12);
    static const std::uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    png.insert(png.end(), signature, signature + 8);
    std::uint8_t ihdr[13];
    store_be32(ihdr, width);
    store_be32(ihdr + 4, height);
    ihdr[8] = 8;   // bit depth
    ihdr[9] = 6;   // truecolour with alpha
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering
    ihdr[12] = 0;  // not interlaced
    put_chunk(png, "IHDR", ihdr, sizeof ihdr);
    for (std::size_t at = 0; at < zlib_size || at == 0;) {
        const std::size_t length = std::min<std::size_t>(kMaxChunkData, zlib_size - at);
        put_chunk(png, "IDAT", zlib.data() + at, length);
        at += length;
        if (length == 0) break;
    }
    put_chunk(png, "IEND", nullptr, 0);
    return png;
}

}  // namespace

}  // namespace morvex
