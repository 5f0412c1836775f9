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

std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    const int p = int{a} + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Score of a filtered row: the sum of its bytes taken as signed magnitudes.
std::uint64_t row_cost(const std::uint8_t* row, std::size_t n) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int8_t v = static_cast<std::int8_t>(row[i]);
        sum += static_cast<std::uint32_t>(v < 0 ? -v : v);
    }
    return sum;
}

// Writes filter byte and filtered row into `out` for the row `cur` above `prev` (or null).
void filter_row(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::uint8_t* out,
                std::uint8_t* scratch) {
    constexpr std::size_t bpp = 4;
    std::uint8_t* candidates[5];
    for (int f = 0; f < 5; ++f) candidates[f] = scratch + f * n;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t a = i >= bpp ? cur[i - bpp] : 0;
        const std::uint8_t b = prev ? prev[i] : 0;
        const std::uint8_t c = (prev && i >= bpp) ? prev[i - bpp] : 0;
        candidates[0][i] = cur[i];
        candidates[1][i] = static_cast<std::uint8_t>(cur[i] - a);
        candidates[2][i] = static_cast<std::uint8_t>(cur[i] - b);
        candidates[3][i] = static_cast<std::uint8_t>(cur[i] - ((a + b) >> 1));
        candidates[4][i] = static_cast<std::uint8_t>(cur[i] - paeth(a, b, c));
    }
    int best = 0;
    std::uint64_t best_cost = row_cost(candidates[0], n);
    for (int f = 1; f < 5; ++f) {
        const std::uint64_t cost = row_cost(candidates[f], n);
        if (cost < best_cost) {
            best = f;
            best_cost = cost;
        }
    }
    out[0] = static_cast<std::uint8_t>(best);
    std::memcpy(out + 1, candidates[best], n);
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
    const std::uint8_t* pixels = image.pixels.data();
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* cur = pixels + y * row_bytes;
        const std::uint8_t* prev = y > 0 ? cur - row_bytes : nullptr;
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
