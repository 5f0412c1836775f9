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

// Writes the chunk at `at` and returns where it ends.
std::uint8_t* put_chunk(std::uint8_t* at, const char type[4], const std::uint8_t* data,
                        std::size_t length) {
    store_be32(at, static_cast<std::uint32_t>(length));
    std::memcpy(at + 4, type, 4);
    if (length != 0) std::memcpy(at + 8, data, length);
    store_be32(at + 8 + length, libdeflate_crc32(0, at + 4, length + 4));
    return at + 12 + length;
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

// Writes the filter byte and the filtered scanline with the lowest score to `out`.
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
    out[0] = static_cast<std::uint8_t>(best);
    std::memcpy(out + 1, best == 0 ? cur : rows.under(best), n);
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

// A zlib stream being written: ISA-L's raw deflate stream after the header, into a buffer
// that grows as it fills, behind room left for what goes before the stream (the PNG file's
// first chunks). The input goes in by runs; ISA-L keeps the history it needs.
struct ZlibWriter {
    std::unique_ptr<isal_zstream> stream;
    ByteBuffer level_buffer;
    ByteBuffer out;
    std::size_t used = 0;
};

ContextError compression_failed(const char* why) {
    return error_message(std::string("compression failed: ") + why);
}

// `capacity` 0: enough for `size` bytes of input that does not compress (ISA-L falls back to
// stored blocks, rarely more than the input even for noise). The header goes after
// `room_before` bytes, left for the caller.
Result<ZlibWriter> start_zlib(int level, std::size_t size, std::size_t capacity,
                              std::size_t room_before) {
    if (level < 0 || level > 3) return compression_failed("no such level");
    ZlibWriter writer;
    // The stream's state holds its history window and hash table: too large for the stack.
    writer.stream = std::make_unique<isal_zstream>();
    isal_zstream& stream = *writer.stream;
    isal_deflate_init(&stream);
    writer.level_buffer = uninitialised_bytes(level_buffer_bytes(level));
    stream.level = static_cast<std::uint32_t>(level);
    stream.level_buf = writer.level_buffer.data();
    stream.level_buf_size = static_cast<std::uint32_t>(writer.level_buffer.size);
    stream.gzip_flag = IGZIP_DEFLATE;
    writer.out = uninitialised_bytes(
        room_before +
        std::max(capacity != 0 ? capacity : size + size / 64 + 1024, sizeof kZlibHeader));
    std::memcpy(writer.out.data() + room_before, kZlibHeader, sizeof kZlibHeader);
    writer.used = room_before + sizeof kZlibHeader;
    return writer;
}

// At least `wanted` bytes free behind the written ones, in a larger buffer if need be.
void make_room(ZlibWriter& writer, std::size_t wanted) {
    if (writer.out.size - writer.used >= wanted) return;
    ByteBuffer larger = uninitialised_bytes(std::max(2 * writer.out.size, writer.used + wanted));
    std::memcpy(larger.data(), writer.out.data(), writer.used);
    writer.out = std::move(larger);
}

// Compresses the next `size` bytes; `last` ends the deflate stream after them.
Status deflate_run(ZlibWriter& writer, const std::uint8_t* data, std::size_t size, bool last) {
    isal_zstream& stream = *writer.stream;
    std::size_t fed = 0;
    stream.avail_in = 0;
    for (;;) {
        if (stream.avail_in == 0 && fed < size) {
            const std::size_t piece = std::min(kCompressorPiece, size - fed);
            stream.next_in = const_cast<std::uint8_t*>(data) + fed;
            stream.avail_in = static_cast<std::uint32_t>(piece);
            fed += piece;
        }
        stream.end_of_stream = last && fed == size;
        const bool done =
            last ? stream.internal_state.state == ZSTATE_END : stream.avail_in == 0 && fed == size;
        if (done) return success();
        make_room(writer, 1);
        std::uint8_t* const at = writer.out.data() + writer.used;
        stream.next_out = at;
        stream.avail_out =
            static_cast<std::uint32_t>(std::min(kCompressorPiece, writer.out.size - writer.used));
        const std::uint32_t avail_in = stream.avail_in;
        if (isal_deflate(&stream) != COMP_OK)
            return compression_failed("rejected by the compressor");
        const auto written = static_cast<std::size_t>(stream.next_out - at);
        writer.used += written;
        // Nothing taken and nothing written with room to write: stuck, or input offered
        // after the stream's end.
        if (written == 0 && stream.avail_in == avail_in && stream.avail_out != 0 &&
            !(last && stream.internal_state.state == ZSTATE_END)) {
            return compression_failed("no progress");
        }
    }
}

// Ends the stream with the checksum of all its input.
void end_zlib(ZlibWriter& writer, std::uint32_t checksum) {
    make_room(writer, 4);
    store_be32(writer.out.data() + writer.used, checksum);
    writer.used += 4;
}

}  // namespace

Result<ByteBuffer> zlib_compress(const std::uint8_t* data, std::size_t size, int level,
                                 std::size_t initial_capacity) {
    auto writer = start_zlib(level, size, initial_capacity, 0);
    MORVEX_TRY(writer);
    MORVEX_TRY(deflate_run(writer.value(), data, size, true));
    end_zlib(writer.value(), size == 0 ? 1 : libdeflate_adler32(1, data, size));
    ByteBuffer out = std::move(writer.value().out);
    out.size = writer.value().used;
    return out;
}

namespace {

// The rows go to the compressor in runs of about this many bytes, each filtered into a buffer
// that stays in the cache while ISA-L reads it.
constexpr std::size_t kRunBytes = std::size_t{256} << 10;

// Filters the image's rows in runs; calls each_run(run, bytes, last) with each run's filtered
// rows (filter bytes included) and returns their Adler-32, taken row by row while each is in
// the cache.
template <typename EachRun>
Result<std::uint32_t> filter_in_runs(const Rgba8Image& image, EachRun each_run) {
    const std::size_t row_bytes = std::size_t{image.width} * 4;
    const std::size_t scanline = row_bytes + 1;
    const std::size_t run_rows = std::clamp<std::size_t>(kRunBytes / scanline, 1, image.height);
    ByteBuffer run = uninitialised_bytes(run_rows * scanline);
    const ByteBuffer zero_row = zeroed_bytes(row_bytes);
    ByteBuffer scratch = uninitialised_bytes(4 * row_bytes);
    const FilteredRows rows{scratch.data(), row_bytes};
    const std::uint8_t* pixels = image.pixels.data();
    std::uint32_t checksum = 1;
    for (std::size_t first = 0; first < image.height; first += run_rows) {
        const std::size_t count = std::min<std::size_t>(run_rows, image.height - first);
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint8_t* cur = pixels + (first + k) * row_bytes;
            const std::uint8_t* prev = first + k > 0 ? cur - row_bytes : zero_row.data();
            std::uint8_t* out = run.data() + k * scanline;
            filter_row(cur, prev, rows, out);
            checksum = libdeflate_adler32(checksum, out, scanline);
        }
        MORVEX_TRY(each_run(run.data(), count * scanline, first + count == image.height));
    }
    return checksum;
}

}  // namespace

ByteBuffer filter_scanlines(const Rgba8Image& image) {
    const std::size_t scanline = std::size_t{image.width} * 4 + 1;
    ByteBuffer filtered = uninitialised_bytes(scanline * image.height);
    std::size_t used = 0;
    (void)filter_in_runs(image, [&](const std::uint8_t* run, std::size_t bytes, bool) {
        std::memcpy(filtered.data() + used, run, bytes);
        used += bytes;
        return success();
    });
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

// The PNG file's signature and header chunk; before its zlib stream also the image data
// chunk's length and type, and after it that chunk's CRC and the end chunk, when the stream
// fits one chunk.
constexpr std::size_t kFileStart = 8 + (12 + 13);
constexpr std::size_t kBeforeStream = kFileStart + 8;
constexpr std::size_t kAfterStream = 4 + 12;

// Writes the signature and the header chunk at `out`; returns where they end.
std::uint8_t* put_file_start(std::uint8_t* out, std::uint32_t width, std::uint32_t height) {
    static const std::uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::uint8_t ihdr[13];
    store_be32(ihdr, width);
    store_be32(ihdr + 4, height);
    ihdr[8] = 8;   // bit depth
    ihdr[9] = 6;   // truecolour with alpha
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering
    ihdr[12] = 0;  // not interlaced
    std::memcpy(out, signature, sizeof signature);
    return put_chunk(out + sizeof signature, "IHDR", ihdr, sizeof ihdr);
}

// The PNG file around the finished zlib stream, which lies behind kBeforeStream bytes of the
// writer's buffer: completed there when the stream fits one image data chunk, otherwise laid
// out anew in chunks of at most kMaxChunkData bytes.
ByteBuffer png_file(ZlibWriter& writer, std::uint32_t width, std::uint32_t height) {
    const std::size_t zlib_size = writer.used - kBeforeStream;
    if (zlib_size <= kMaxChunkData) {
        make_room(writer, kAfterStream);
        std::uint8_t* const out = writer.out.data();
        std::uint8_t* const idat = put_file_start(out, width, height);
        store_be32(idat, static_cast<std::uint32_t>(zlib_size));
        std::memcpy(idat + 4, "IDAT", 4);
        store_be32(out + writer.used, libdeflate_crc32(0, idat + 4, 4 + zlib_size));
        put_chunk(out + writer.used + 4, "IEND", nullptr, 0);
        ByteBuffer png = std::move(writer.out);
        png.size = writer.used + kAfterStream;
        return png;
    }
    const std::uint8_t* const zlib = writer.out.data() + kBeforeStream;
    const std::size_t idat_chunks = (zlib_size + kMaxChunkData - 1) / kMaxChunkData;
    ByteBuffer png = uninitialised_bytes(kFileStart + 12 * idat_chunks + zlib_size + 12);
    std::uint8_t* at = put_file_start(png.data(), width, height);
    for (std::size_t chunk = 0; chunk < idat_chunks; ++chunk) {
        const std::size_t from = chunk * kMaxChunkData;
        at = put_chunk(at, "IDAT", zlib + from,
                       std::min<std::size_t>(kMaxChunkData, zlib_size - from));
    }
    put_chunk(at, "IEND", nullptr, 0);
    return png;
}

// The PNG file of the image: its rows filtered and compressed run by run, straight into the
// file's buffer.
Result<ByteBuffer> png_of(const Rgba8Image& image) {
    const std::size_t filtered_size = (std::size_t{image.width} * 4 + 1) * image.height;
    auto writer = start_zlib(1, filtered_size, 0, kBeforeStream);
    MORVEX_TRY(writer);
    auto checksum =
        filter_in_runs(image, [&](const std::uint8_t* run, std::size_t bytes, bool last) {
            return deflate_run(writer.value(), run, bytes, last);
        });
    MORVEX_TRY(checksum);
    end_zlib(writer.value(), checksum.value());
    return png_file(writer.value(), image.width, image.height);
}

}  // namespace

Result<ByteBuffer> encode_png(const Rgba8Image& image) {
    if (auto why = refusal(image)) return std::move(*why);
    auto png = png_of(image);
    if (!png)
        return with_context(std::move(png).error(), "Failed to encode processed image as PNG");
    return png;
}

Result<ByteBuffer> encode_png(Rgba8Image&& image) {
    auto png = encode_png(static_cast<const Rgba8Image&>(image));
    image = Rgba8Image{};
    return png;
}

}  // namespace morvex
