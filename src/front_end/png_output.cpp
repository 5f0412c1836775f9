/*
 * Turns RGBA pixels into a complete PNG in memory. Each row is run through the PNG row filters,
 * the cheapest result by a simple score is kept behind its filter number, and the rows together
 * are compressed by libdeflate as one zlib stream. That stream is then cut into chunks between the
 * header and end chunks. Filtering reads the untouched source pixels and writes to separate
 * buffers, so one row's choice of filter does not affect the next row's input.
 */
#include "front_end/png_output.hpp"

#include <libdeflate.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvex {
namespace {

// 2^31 - 1, the largest data length the PNG format allows in one chunk.
constexpr std::uint32_t kMaxChunkData = 2147483647u;

// Most significant byte first, the byte order of PNG integers.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Appends length, type, data and checksum. The length is narrowed to 32 bits, so callers keep it
// within kMaxChunkData; `data` may be null when the length is 0.
void put_chunk(std::vector<std::uint8_t>& out, const char type[4], const std::uint8_t* data,
               std::size_t length) {
    put_u32(out, static_cast<std::uint32_t>(length));
    // Kept as an index, not a pointer, because the inserts that follow may move the vector's
    // storage.
    const std::size_t type_at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + length);
    // The checksum covers the four type bytes and the data, but not the length field before them.
    const std::uint32_t crc = libdeflate_crc32(0, out.data() + type_at, length + 4);
    put_u32(out, crc);
}

// The five filters of one scanline, each with the score of its output: the sum of the
// filtered bytes taken as signed magnitudes. The loops are branch-free so that they vectorise.
// `prev` is a row of zeros for the first scanline.
constexpr std::size_t kBpp = 4;

// 255 reads as -1 and scores 1, while 128 reads as -128 and scores 128. The negation happens in
// int, where 128 fits.
inline std::uint32_t magnitude(std::uint8_t v) {
    const int s = static_cast<std::int8_t>(v);
    return static_cast<std::uint32_t>(s < 0 ? -s : s);
}

// The score of a filtered scanline: its bytes summed as signed magnitudes.
std::uint64_t row_cost(const std::uint8_t* row, std::size_t n) {
    std::uint64_t cost = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // |(int8) v| is min(v, 256 - v) in unsigned bytes; sad sums eight of them at a time.
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;
    // Whole blocks of 16 bytes only; the scalar loop after it takes the remainder, or the entire
    // row without SSE2.
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero));
    }
    // The sums sit in two 64-bit lanes, which are added together here.
    cost = static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#endif
    for (; i < n; ++i) cost += magnitude(row[i]);
    return cost;
}

// In 16-bit arithmetic, which is wide enough and lets the loop vectorise.
inline std::uint8_t paeth(std::int16_t a, std::int16_t b, std::int16_t c) {
    // These are the distances from a + b - c to a, b and c with the common terms cancelled. For a
    // = 10, b = 20, c = 15 they are 5, 5 and 0, so c is chosen. Ties must go to a, then b, then c,
    // as PNG decoders resolve them.
    std::int16_t pa = static_cast<std::int16_t>(b - c);
    std::int16_t pb = static_cast<std::int16_t>(a - c);
    std::int16_t pc = static_cast<std::int16_t>(pa + pb);
    pa = pa < 0 ? static_cast<std::int16_t>(-pa) : pa;
    pb = pb < 0 ? static_cast<std::int16_t>(-pb) : pb;
    pc = pc < 0 ? static_cast<std::int16_t>(-pc) : pc;
    const std::int16_t bc = pb <= pc ? b : c;
    const bool nearest_a = (pa <= pb) & (pa <= pc);  // no short circuit: no branch
    return static_cast<std::uint8_t>(nearest_a ? a : bc);
}

// The first pixel has no left neighbour and is copied as it is. Differences wrap modulo 256, which
// a decoder undoes by adding modulo 256.
void filter_sub(const std::uint8_t* cur, std::size_t n, std::uint8_t* out) {
    for (std::size_t i = 0; i < kBpp; ++i) {
        out[i] = cur[i];
    }
    for (std::size_t i = kBpp; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - cur[i - kBpp]);
    }
}

void filter_up(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
               std::uint8_t* out) {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
    }
}

void filter_average(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                    std::uint8_t* out) {
    for (std::size_t i = 0; i < kBpp; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - (prev[i] >> 1));
    }
    for (std::size_t i = kBpp; i < n; ++i) {
        // The sum is formed in int, so its ninth bit survives: 200 and 101 give 301 >> 1 = 150.
        out[i] = static_cast<std::uint8_t>(cur[i] - ((cur[i - kBpp] + prev[i]) >> 1));
    }
}

void filter_paeth(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                  std::uint8_t* out) {
    for (std::size_t i = 0; i < kBpp; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);  // a = c = 0: the predictor is b
    }
    std::size_t i = kBpp;
#if defined(__SSE2__)
    // Eight bytes at a time in 16-bit lanes; the same selection as paeth() below.
    const __m128i zero = _mm_setzero_si128();
    // Stepping two pixels at once is possible because the left neighbour comes from the source
    // row, not from earlier output.
    for (; i + 8 <= n; i += 8) {
        const auto load8 = [&](const std::uint8_t* p) {
            return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
        };
        const __m128i a = load8(cur + i - kBpp), b = load8(prev + i), c = load8(prev + i - kBpp);
        const __m128i x = load8(cur + i);
        const __m128i dpa = _mm_sub_epi16(b, c), dpb = _mm_sub_epi16(a, c);
        const __m128i dpc = _mm_add_epi16(dpa, dpb);
        const auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
        const __m128i pa = abs16(dpa), pb = abs16(dpb), pc = abs16(dpc);
        // pick b where pb <= pc, else c; then a where pa <= pb and pa <= pc.
        const __m128i take_c = _mm_cmpgt_epi16(pb, pc);
        const __m128i bc = _mm_or_si128(_mm_and_si128(take_c, c), _mm_andnot_si128(take_c, b));
        const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
        const __m128i pred = _mm_or_si128(_mm_and_si128(not_a, bc), _mm_andnot_si128(not_a, a));
        // The mask keeps the difference modulo 256 before packing, which saturates: -1 becomes
        // 255, where without the mask it would be clamped to 0.
        const __m128i filtered =
            _mm_packus_epi16(_mm_and_si128(_mm_sub_epi16(x, pred), _mm_set1_epi16(0xff)), zero);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), filtered);
    }
#endif
    for (; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - paeth(cur[i - kBpp], prev[i], prev[i - kBpp]));
    }
}

// Writes the filter byte and the filtered scanline with the lowest score into `out`.
void filter_row(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::uint8_t* out,
                std::uint8_t* scratch) {
    // The index is also the PNG filter number: 0 none, 1 sub, 2 up, 3 average, 4 Paeth. The
    // unfiltered row needs no copy, so `scratch` holds four rows of `n` bytes, and `out` needs n +
    // 1.
    const std::uint8_t* rows[5] = {cur, scratch, scratch + n, scratch + 2 * n, scratch + 3 * n};
    filter_sub(cur, n, scratch);
    filter_up(cur, prev, n, scratch + n);
    filter_average(cur, prev, n, scratch + 2 * n);
    filter_paeth(cur, prev, n, scratch + 3 * n);
    int best = 0;
    std::uint64_t best_cost = row_cost(rows[0], n);
    for (int f = 1; f < 5; ++f) {
        const std::uint64_t cost = row_cost(rows[f], n);
        // Strictly less, so on a tie the lower filter number stays.
        if (cost < best_cost) {
            best = f;
            best_cost = cost;
        }
    }
    out[0] = static_cast<std::uint8_t>(best);
    std::memcpy(out + 1, rows[best], n);
}

// Lets unique_ptr return the compressor through libdeflate's own function on every way out of
// encode_png.
struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

ByteBuffer filter_scanlines(const Rgba8Image& image) {
    const std::size_t row_bytes = std::size_t{image.width} * 4;
    // One extra byte per row for the filter number: 3 by 2 pixels give rows of 12 bytes, a buffer
    // of 26, and a second row starting at 13.
    ByteBuffer filtered = uninitialised_bytes((row_bytes + 1) * image.height);
    ByteBuffer scratch = uninitialised_bytes(row_bytes * 4);
    const ByteBuffer zero_row = zeroed_bytes(row_bytes);
    const std::uint8_t* pixels = image.pixels.data();
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* cur = pixels + y * row_bytes;
        // Points at the unfiltered row above, since the filters predict from original pixel
        // values.
        const std::uint8_t* prev = y > 0 ? cur - row_bytes : zero_row.data();
        filter_row(cur, prev, row_bytes, filtered.data() + y * (row_bytes + 1), scratch.data());
    }
    return filtered;
}

Result<std::vector<std::uint8_t>> encode_png(const Rgba8Image& image) {
    const auto fail = [](const char* why) {
        return with_context(error_message(why), "Failed to encode processed image as PNG");
    };
    // Has to come before filtering: the filters handle a row's first four bytes without checking
    // that they exist.
    if (image.width == 0) return fail("Zero width not allowed");
    if (image.height == 0) return fail("Zero height not allowed");
    if (image.width > 0x7fffffffu || image.height > 0x7fffffffu) {
        return fail("Image dimensions exceed the PNG limit of 2147483647 pixels");
    }

    ByteBuffer filtered = filter_scanlines(image);
    const std::size_t filtered_size = filtered.size;

    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(1));
    if (!compressor) throw std::bad_alloc();
    // The worst-case compressed size, so the output fits; libdeflate reports output that does not
    // fit by returning 0.
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filtered_size);
    ByteBuffer zlib = uninitialised_bytes(bound);
    const std::size_t zlib_size = libdeflate_zlib_compress(compressor.get(), filtered.data(),
                                                           filtered_size, zlib.data(), bound);
    if (zlib_size == 0) return fail("compression failed");
    // Drops the filtered rows before the PNG is assembled, to lower the peak memory use.
    filtered = ByteBuffer{};

    std::vector<std::uint8_t> png;
    // Signature 8, IHDR 25, and 12 each for IEND and the first IDAT's framing make 57, within the
    // 64; each further IDAT adds 12.
    png.reserve(zlib_size + 64 + (zlib_size / kMaxChunkData) * 12);
    static const std::uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    png.insert(png.end(), signature, signature + 8);
    std::uint8_t ihdr[13];
    for (int i = 0; i < 4; ++i) {
        // Big-endian again: a width of 800 is written as 0, 0, 3, 32.
        ihdr[i] = static_cast<std::uint8_t>(image.width >> (24 - 8 * i));
        ihdr[4 + i] = static_cast<std::uint8_t>(image.height >> (24 - 8 * i));
    }
    ihdr[8] = 8;   // bit depth
    ihdr[9] = 6;   // truecolour with alpha
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering
    ihdr[12] = 0;  // not interlaced
    put_chunk(png, "IHDR", ihdr, sizeof ihdr);
    // Decoders join the IDAT data, so the stream may be cut anywhere. 5000000000 bytes would
    // become two chunks of 2147483647 and one of 705032706.
    for (std::size_t at = 0; at < zlib_size || at == 0;) {
        const std::size_t length = std::min<std::size_t>(kMaxChunkData, zlib_size - at);
        put_chunk(png, "IDAT", zlib.data() + at, length);
        at += length;
        if (length == 0) break;
    }
    put_chunk(png, "IEND", nullptr, 0);
    return png;
}

}  // namespace morvex
