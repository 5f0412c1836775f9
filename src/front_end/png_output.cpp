#include "front_end/png_output.hpp"

#include <libdeflate.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace morvex {
namespace {

constexpr std::uint32_t kMaxChunkData = 2147483647u;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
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

// The five filters of one scanline, each with the score of its output: the sum of the
// filtered bytes taken as signed magnitudes. The loops are branch-free so that they vectorise.
// `prev` is a row of zeros for the first scanline.
constexpr std::size_t kBpp = 4;

inline std::uint32_t magnitude(std::uint8_t v) {
    const int s = static_cast<std::int8_t>(v);
    return static_cast<std::uint32_t>(s < 0 ? -s : s);
}

inline std::uint8_t paeth(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    const int bc = pb <= pc ? b : c;
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : bc);
}

std::uint64_t filter_none(const std::uint8_t* cur, std::size_t n, std::uint8_t* out) {
    std::uint64_t cost = 0;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = cur[i];
        cost += magnitude(cur[i]);
    }
    return cost;
}

std::uint64_t filter_sub(const std::uint8_t* cur, std::size_t n, std::uint8_t* out) {
    std::uint64_t cost = 0;
    for (std::size_t i = 0; i < kBpp; ++i) {
        out[i] = cur[i];
        cost += magnitude(out[i]);
    }
    for (std::size_t i = kBpp; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - cur[i - kBpp]);
        cost += magnitude(out[i]);
    }
    return cost;
}

std::uint64_t filter_up(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                        std::uint8_t* out) {
    std::uint64_t cost = 0;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
        cost += magnitude(out[i]);
    }
    return cost;
}

std::uint64_t filter_average(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                             std::uint8_t* out) {
    std::uint64_t cost = 0;
    for (std::size_t i = 0; i < kBpp; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - (prev[i] >> 1));
        cost += magnitude(out[i]);
    }
    for (std::size_t i = kBpp; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - ((cur[i - kBpp] + prev[i]) >> 1));
        cost += magnitude(out[i]);
    }
    return cost;
}

std::uint64_t filter_paeth(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                           std::uint8_t* out) {
    std::uint64_t cost = 0;
    for (std::size_t i = 0; i < kBpp; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);  // a = c = 0: the predictor is b
        cost += magnitude(out[i]);
    }
    for (std::size_t i = kBpp; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - paeth(cur[i - kBpp], prev[i], prev[i - kBpp]));
        cost += magnitude(out[i]);
    }
    return cost;
}

// Writes the filter byte and the filtered scanline with the lowest score into `out`.
void filter_row(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::uint8_t* out,
                std::uint8_t* scratch) {
    std::uint8_t* rows[5];
    for (int f = 0; f < 5; ++f) rows[f] = scratch + f * n;
    const std::uint64_t costs[5] = {
        filter_none(cur, n, rows[0]),        filter_sub(cur, n, rows[1]),
        filter_up(cur, prev, n, rows[2]),    filter_average(cur, prev, n, rows[3]),
        filter_paeth(cur, prev, n, rows[4]),
    };
    int best = 0;
    for (int f = 1; f < 5; ++f) {
        if (costs[f] < costs[best]) best = f;
    }
    out[0] = static_cast<std::uint8_t>(best);
    std::memcpy(out + 1, rows[best], n);
}

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(const Rgba8Image& image) {
    const auto fail = [](const char* why) {
        return with_context(error_message(why), "Failed to encode processed image as PNG");
    };
    if (image.width == 0) return fail("Zero width not allowed");
    if (image.height == 0) return fail("Zero height not allowed");
    if (image.width > 0x7fffffffu || image.height > 0x7fffffffu) {
        return fail("Image dimensions exceed the PNG limit of 2147483647 pixels");
    }

    const std::size_t row_bytes = std::size_t{image.width} * 4;
    const std::size_t filtered_size = (row_bytes + 1) * image.height;
    ByteBuffer filtered = uninitialised_bytes(filtered_size);
    ByteBuffer scratch = uninitialised_bytes(row_bytes * 5);
    const ByteBuffer zero_row = zeroed_bytes(row_bytes);
    const std::uint8_t* pixels = image.pixels.data();
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* cur = pixels + y * row_bytes;
        const std::uint8_t* prev = y > 0 ? cur - row_bytes : zero_row.data();
        filter_row(cur, prev, row_bytes, filtered.data() + y * (row_bytes + 1), scratch.data());
    }
    scratch = ByteBuffer{};

    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(1));
    if (!compressor) throw std::bad_alloc();
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filtered_size);
    ByteBuffer zlib = uninitialised_bytes(bound);
    const std::size_t zlib_size = libdeflate_zlib_compress(compressor.get(), filtered.data(),
                                                           filtered_size, zlib.data(), bound);
    if (zlib_size == 0) return fail("compression failed");
    filtered = ByteBuffer{};

    std::vector<std::uint8_t> png;
    png.reserve(zlib_size + 64 + (zlib_size / kMaxChunkData) * 12);
    static const std::uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    png.insert(png.end(), signature, signature + 8);
    std::uint8_t ihdr[13];
    for (int i = 0; i < 4; ++i) {
        ihdr[i] = static_cast<std::uint8_t>(image.width >> (24 - 8 * i));
        ihdr[4 + i] = static_cast<std::uint8_t>(image.height >> (24 - 8 * i));
    }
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

}  // namespace morvex
