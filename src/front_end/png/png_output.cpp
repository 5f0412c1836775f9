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
// first of equal scores wins. One pass over the row scores all five and keeps the four
// filtered rows (the row under None is the row itself) in a scratch buffer the size of four
// rows, which stays in cache; the winner is then copied out. Bytes before the row's start
// count as 0 (so a = c = 0 in the first pixel), and `prev` is a row of zeros for the first
// scanline.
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

// Where the rows under Sub, Up, Average and Paeth go: filter f's row at rows + (f - 1) * n.
struct FilteredRows {
    std::uint8_t* rows;
    std::size_t n;

    std::uint8_t* under(int f) const { return rows + static_cast<std::size_t>(f - 1) * n; }
};

// Scores byte i under every filter and keeps its four filtered values.
inline void score_byte(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t i,
                       const FilteredRows& out, std::uint64_t cost[kFilters]) {
    const std::uint8_t a = i >= kBpp ? cur[i - kBpp] : 0;
    const std::uint8_t c = i >= kBpp ? prev[i - kBpp] : 0;
    cost[0] += magnitude(cur[i]);
    for (int f = 1; f < kFilters; ++f) {
        const std::uint8_t v = filtered_byte(f, cur[i], a, prev[i], c);
        out.under(f)[i] = v;
        cost[f] += magnitude(v);
    }
}

#if defined(__SSE2__)
inline __m128i load16(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void store16(std::uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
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

// Bytes i, i + 16, ... (i >= 4) of the row, sixteen at a time; returns where it stopped.
std::size_t score_narrow(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t i,
                         const FilteredRows& out, std::uint64_t cost[kFilters]) {
    const __m128i zero = _mm_setzero_si128();
    __m128i sums[kFilters] = {zero, zero, zero, zero, zero};
    for (; i + 16 <= out.n; i += 16) {
        const __m128i x = load16(cur + i);
        const __m128i a = load16(cur + i - kBpp), b = load16(prev + i), c = load16(prev + i - kBpp);
        const __m128i low = paeth_predictor_epi16(
            _mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
        const __m128i high = paeth_predictor_epi16(
            _mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
        const __m128i filtered[kFilters] = {x, _mm_sub_epi8(x, a), _mm_sub_epi8(x, b),
                                            _mm_sub_epi8(x, average_predictor_epu8(a, b)),
                                            _mm_sub_epi8(x, _mm_packus_epi16(low, high))};
        sums[0] = add_magnitudes(sums[0], x);
        for (int f = 1; f < kFilters; ++f) {
            store16(out.under(f) + i, filtered[f]);
            sums[f] = add_magnitudes(sums[f], filtered[f]);
        }
    }
    for (int f = 0; f < kFilters; ++f) cost[f] += lanes_total(sums[f]);
    return i;
}
#endif

#if defined(__x86_64__)
// The same 32 bytes wide, for processors with AVX2 (chosen at run time), with Paeth's
// prediction in bytes.

[[gnu::target("avx2")]] inline __m256i load32(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

[[gnu::target("avx2")]] inline void store32(std::uint8_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// |(int8) v| in unsigned bytes (128 for -128), summed in groups of eight.
[[gnu::target("avx2")]] inline __m256i add_magnitudes_wide(__m256i sums, __m256i v) {
    return _mm256_add_epi64(sums, _mm256_sad_epu8(_mm256_abs_epi8(v), _mm256_setzero_si256()));
}

[[gnu::target("avx2")]] std::size_t score_wide(const std::uint8_t* cur, const std::uint8_t* prev,
                                               std::size_t i, const FilteredRows& out,
                                               std::uint64_t cost[kFilters]) {
    // Locals, so that the stores into the rows need not reload them.
    const std::size_t n = out.n;
    std::uint8_t* const sub = out.under(1);
    std::uint8_t* const up = out.under(2);
    std::uint8_t* const average = out.under(3);
    std::uint8_t* const paeth = out.under(4);
    __m256i sums[kFilters];
    for (auto& sum : sums) sum = _mm256_setzero_si256();
    for (; i + 32 <= n; i += 32) {
        const __m256i x = load32(cur + i);
        const __m256i a = load32(cur + i - kBpp), b = load32(prev + i), c = load32(prev + i - kBpp);
        const __m256i by_sub = _mm256_sub_epi8(x, a);
        const __m256i by_up = _mm256_sub_epi8(x, b);
        const __m256i by_average = _mm256_sub_epi8(x, average_predictor_epu8_wide(a, b));
        const __m256i by_paeth = _mm256_sub_epi8(x, paeth_predictor_epu8_wide(a, b, c));
        store32(sub + i, by_sub);
        store32(up + i, by_up);
        store32(average + i, by_average);
        store32(paeth + i, by_paeth);
        sums[0] = add_magnitudes_wide(sums[0], x);
        sums[1] = add_magnitudes_wide(sums[1], by_sub);
        sums[2] = add_magnitudes_wide(sums[2], by_up);
        sums[3] = add_magnitudes_wide(sums[3], by_average);
        sums[4] = add_magnitudes_wide(sums[4], by_paeth);
    }
    for (int f = 0; f < kFilters; ++f) {
        alignas(32) std::uint64_t lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums[f]);
        cost[f] += lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
    return i;
}
#endif

// Writes the filter byte and the filtered scanline with the lowest score to `out`, which may
// overlap `cur` (but not `prev`): the row is read whole before `out` is written.
void filter_row(const std::uint8_t* cur, const std::uint8_t* prev, const FilteredRows& rows,
                std::uint8_t* out) {
    const std::size_t n = rows.n;
    std::uint64_t cost[kFilters] = {0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i < std::min(n, kBpp); ++i) score_byte(cur, prev, i, rows, cost);
#if defined(__x86_64__)
    if (wide_vectors()) i = score_wide(cur, prev, i, rows, cost);
#endif
#if defined(__SSE2__)
    i = score_narrow(cur, prev, i, rows, cost);
#endif
    for (; i < n; ++i) score_byte(cur, prev, i, rows, cost);

    int best = 0;
    for (int f = 1; f < kFilters; ++f) {
        if (cost[f] < cost[best]) best = f;
    }
    std::memmove(out + 1, best == 0 ? cur : rows.under(best), n);
    out[0] = static_cast<std::uint8_t>(best);  // after the row, which it may overlap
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

// The zlib header ISA-L writes at every level: deflate, a 32 KiB window, no dictionary, the
// fastest-compression hint.
constexpr std::uint8_t kZlibHeader[2] = {0x78, 0x01};

constexpr std::uint32_t kAdlerBase = 65521;

// The zlib stream of `size` bytes whose Adler-32 is `checksum`: the header, ISA-L's raw deflate
// stream at `level` and the checksum.
Result<ByteBuffer> zlib_stream(const std::uint8_t* data, std::size_t size, std::uint32_t checksum,
                               int level, std::size_t initial_capacity) {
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
    stream->gzip_flag = IGZIP_DEFLATE;

    // Rarely more than the input, even for noise (ISA-L falls back to stored blocks).
    std::size_t capacity = std::max<std::size_t>(
        initial_capacity != 0 ? initial_capacity : size + size / 64 + 1024, sizeof kZlibHeader);
    ByteBuffer out = uninitialised_bytes(capacity);
    std::memcpy(out.data(), kZlibHeader, sizeof kZlibHeader);
    std::size_t used = sizeof kZlibHeader;
    const auto make_room = [&](std::size_t wanted) {
        if (capacity - used >= wanted) return;
        const std::size_t larger_capacity = std::max(2 * capacity, used + wanted);
        ByteBuffer larger = uninitialised_bytes(larger_capacity);
        std::memcpy(larger.data(), out.data(), used);
        out = std::move(larger);
        capacity = larger_capacity;
    };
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
        make_room(1);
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
    make_room(4);
    store_be32(out.data() + used, checksum);
    out.size = used + 4;
    return out;
}

}  // namespace

std::uint32_t adler32_joined(std::uint32_t first, std::uint32_t second,
                             std::uint64_t second_length) {
    // With m bytes behind it, every running sum of the first part's A is counted m more
    // times in B, and the second part's sums start from 1 instead of from the first's A:
    // A = A1 + A2 - 1, B = B1 + B2 + m (A1 - 1).
    const std::uint64_t m = second_length % kAdlerBase;
    const std::uint64_t a1 = first & 0xffff, b1 = first >> 16;
    const std::uint64_t a2 = second & 0xffff, b2 = second >> 16;
    const std::uint64_t a = (a1 + a2 + kAdlerBase - 1) % kAdlerBase;
    const std::uint64_t b = (b1 + b2 + m * (a1 + kAdlerBase - 1)) % kAdlerBase;
    return static_cast<std::uint32_t>(a | (b << 16));
}

Result<ByteBuffer> zlib_compress(const std::uint8_t* data, std::size_t size, int level,
                                 std::size_t initial_capacity) {
    const std::uint32_t checksum = size == 0 ? 1 : libdeflate_adler32(1, data, size);
    return zlib_stream(data, size, checksum, level, initial_capacity);
}

namespace {

// The filtered rows and the Adler-32 of all of them, which is taken row by row while each
// row is still in the cache.
struct FilteredScanlines {
    ByteBuffer bytes;
    std::uint32_t checksum = 1;
};

FilteredScanlines filter_into_new_buffer(const Rgba8Image& image) {
    const std::size_t row_bytes = std::size_t{image.width} * 4;
    FilteredScanlines filtered{uninitialised_bytes((row_bytes + 1) * image.height)};
    const ByteBuffer zero_row = zeroed_bytes(row_bytes);
    ByteBuffer scratch = uninitialised_bytes(4 * row_bytes);
    const FilteredRows rows{scratch.data(), row_bytes};
    const std::uint8_t* pixels = image.pixels.data();
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* cur = pixels + y * row_bytes;
        const std::uint8_t* prev = y > 0 ? cur - row_bytes : zero_row.data();
        std::uint8_t* out = filtered.bytes.data() + y * (row_bytes + 1);
        filter_row(cur, prev, rows, out);
        filtered.checksum = libdeflate_adler32(filtered.checksum, out, row_bytes + 1);
    }
    return filtered;
}

}  // namespace

ByteBuffer filter_scanlines(const Rgba8Image& image) {
    return filter_into_new_buffer(image).bytes;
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
// bytes, and returns their Adler-32. From the last row up: row y's output covers the image's
// rows y and y + 1 only, and row y + 1 is done by then, while row y - 1, which row y reads,
// lies wholly before it. The checksum grows from the back, each row joined in front of the
// rows below it.
std::uint32_t filter_in_place(Rgba8Image& image) {
    const std::size_t row_bytes = std::size_t{image.width} * 4;
    const ByteBuffer zero_row = zeroed_bytes(row_bytes);
    ByteBuffer scratch = uninitialised_bytes(4 * row_bytes);
    const FilteredRows rows{scratch.data(), row_bytes};
    std::uint8_t* pixels = image.pixels.data();
    std::uint32_t checksum = 1;
    std::uint64_t behind = 0;  // bytes of the rows below
    for (std::uint32_t y = image.height; y-- > 0;) {
        const std::uint8_t* cur = pixels + std::size_t{y} * row_bytes;
        const std::uint8_t* prev = y > 0 ? cur - row_bytes : zero_row.data();
        std::uint8_t* out = pixels + std::size_t{y} * (row_bytes + 1);
        filter_row(cur, prev, rows, out);
        checksum = adler32_joined(libdeflate_adler32(1, out, row_bytes + 1), checksum, behind);
        behind += row_bytes + 1;
    }
    return checksum;
}

Result<std::vector<std::uint8_t>> encode_filtered(std::uint32_t width, std::uint32_t height,
                                                  FilteredScanlines filtered);

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(const Rgba8Image& image) {
    if (auto why = refusal(image)) return std::move(*why);
    return encode_filtered(image.width, image.height, filter_into_new_buffer(image));
}

Result<std::vector<std::uint8_t>> encode_png(Rgba8Image&& image) {
    if (auto why = refusal(image)) return std::move(*why);
    const std::size_t filtered_size = (std::size_t{image.width} * 4 + 1) * image.height;
    if (image.pixels.bytes.get_deleter().mapped < filtered_size) {
        return encode_png(static_cast<const Rgba8Image&>(image));
    }
    FilteredScanlines filtered;
    filtered.checksum = filter_in_place(image);
    filtered.bytes = std::move(image.pixels);
    filtered.bytes.size = filtered_size;
    const std::uint32_t width = image.width;
    const std::uint32_t height = image.height;
    image = Rgba8Image{};
    return encode_filtered(width, height, std::move(filtered));
}

namespace {

Result<std::vector<std::uint8_t>> encode_filtered(std::uint32_t width, std::uint32_t height,
                                                  FilteredScanlines filtered) {
    auto compressed =
        zlib_stream(filtered.bytes.data(), filtered.bytes.size, filtered.checksum, 1, 0);
    if (!compressed) {
        return with_context(std::move(compressed).error(),
                            "Failed to encode processed image as PNG");
    }
    filtered = FilteredScanlines{};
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
