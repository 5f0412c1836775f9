/*
 * Checks that encode_png writes files which decode to exactly the pixels put in, and that
 * zlib_compress writes streams zlib can inflate. Seeded generators make the images, so a failure
 * can be repeated. zlib_rows and spng_rows decode a file and hand each row to a callback that
 * compares it with the source; zlib_rows finds the compressed data through layout_of. A fatal
 * assertion in a decoder ends that decoder only, so the tests also count the rows seen. Other
 * tests cover a Python reader, the chunk sequence with its CRCs, and empty images.
 */
#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <span>
#include <string>

#include "front_end/png/png_output.hpp"
#include "test_support.hpp"

namespace morvex {
namespace {

// Only the variable's presence counts: set to an empty string it still means yes.
bool under_sanitizer() {
    return std::getenv("MORVEX_UNDER_SANITIZER") != nullptr;
}

// Of every 192 bytes the first 64, or 16 pixels, are flat and the other 128 are noise. The flat
// value goes up by one every 4096 bytes and wraps after 1 MiB. The same size and seed give the
// same pixels.
Rgba8Image noisy_image(std::uint32_t w, std::uint32_t h, unsigned seed) {
    Rgba8Image image = blank_image(w, h);
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < image.pixels.size; ++i) {
        // Flat runs mixed with noise exercise every filter type.
        image.pixels.data()[i] = (i / 64) % 3 == 0 ? static_cast<std::uint8_t>(i / 4096)
                                                   : static_cast<std::uint8_t>(rng());
    }
    return image;
}

std::string as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The cast to an unsigned byte matters where char is signed: 0x89 would otherwise widen to
// 0xFFFFFF89 and its ones would overwrite the bytes already shifted in.
std::uint32_t be32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(s[at + i]);
    return v;
}

// Works one bit at a time without a table or zlib, whose function of the same name this one hides
// inside the namespace. The term 0u - (crc & 1u) is all ones when the low bit is set and zero
// otherwise, so the constant is applied only for a set bit.
std::uint32_t crc32(const std::string& s, std::size_t at, std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = at; i < at + n; ++i) {
        crc ^= static_cast<std::uint8_t>(s[i]);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Decoders of the writer's output, each calling `row(y, pixels)` row by row, so that images
// larger than the memory they would take whole can be compared as they stream past. Both fail
// the current test on any error.
using RowCheck = std::function<void(std::uint32_t y, const std::uint8_t* pixels)>;

// The pointers lead into the PNG passed to layout_of and own nothing, so those bytes must outlive
// the layout.
struct PngLayout {
    std::uint32_t width = 0, height = 0;
    std::vector<std::pair<const std::uint8_t*, std::size_t>> idat;  // the chunks' data
};

// Relies on IHDR being the first chunk: 8 bytes of signature, 4 of length and 4 of type put the
// width at offset 16 and the height at 20. The input must therefore hold at least 24 bytes.
PngLayout layout_of(std::span<const std::uint8_t> png) {
    PngLayout layout;
    const auto be32 = [&](std::size_t at) {
        return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 |
               std::uint32_t{png[at + 2]} << 8 | png[at + 3];
    };
    layout.width = be32(16);
    layout.height = be32(20);
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t length = be32(at);
        if (std::memcmp(png.data() + at + 4, "IDAT", 4) == 0) {
            layout.idat.emplace_back(png.data() + at + 8, length);
        }
        // A chunk is its data plus 12 bytes of length, type and CRC. IHDR at offset 8 with 13
        // bytes of data is followed by a chunk at 33.
        at += 12 + length;
    }
    return layout;
}

// zlib's inflate, which checks the stream's Adler-32 at its end, and the standard's
// unfiltering written out byte by byte.
void zlib_rows(std::span<const std::uint8_t> png, const RowCheck& row) {
    const PngLayout layout = layout_of(png);
    const std::size_t n = std::size_t{layout.width} * 4;
    std::vector<std::uint8_t> filtered(n + 1), prev(n, 0), cur(n);
    // inflateInit reads the allocator fields and the input pointer, so they must be zeroed first;
    // null allocators select zlib's own.
    z_stream z{};
    ASSERT_EQ(inflateInit(&z), Z_OK);
    std::size_t next_idat = 0;
    int rc = Z_OK;
    // Fills `out` from the stream, or stops at its end or at an error.
    const auto inflate_into = [&](std::uint8_t* out, std::size_t size) {
        z.next_out = out;
        z.avail_out = static_cast<uInt>(size);
        while (rc == Z_OK && z.avail_out > 0) {
            // The next chunk is supplied only once the last is used up, so a chunk may end
            // anywhere inside a row. When no chunk is left, inflate can make no progress and
            // returns an error code, which ends the loop.
            if (z.avail_in == 0 && next_idat < layout.idat.size()) {
                z.next_in = const_cast<std::uint8_t*>(layout.idat[next_idat].first);
                z.avail_in = static_cast<uInt>(layout.idat[next_idat].second);
                ++next_idat;
            }
            rc = inflate(&z, Z_NO_FLUSH);
        }
    };
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        inflate_into(filtered.data(), n + 1);
        ASSERT_EQ(z.avail_out, 0u) << "stream ends in row " << y << " (" << rc << ")";
        ASSERT_LE(filtered[0], 4) << "filter type in row " << y;
        for (std::size_t i = 0; i < n; ++i) {
            // Predictions use bytes already restored, in this row and the one above, not the
            // filtered ones. A filtered 254 with a prediction of 5 makes 259, which the cast wraps
            // to 3.
            const int x = filtered[i + 1], b = prev[i];
            const int a = i >= 4 ? cur[i - 4] : 0, c = i >= 4 ? prev[i - 4] : 0;
            const int predictor = testing::png_predictor_by_the_rule(filtered[0], a, b, c);
            cur[i] = static_cast<std::uint8_t>(x + predictor);
        }
        row(y, cur.data());
        // After the swap cur holds an older row, which does no harm: cur[i - 4] is written before
        // it is read. The callback must finish with its pointer before returning, since the buffer
        // is reused.
        std::swap(cur, prev);
    }
    // Asking for one byte more makes inflate run on through the trailer if it has not yet. A valid
    // stream ends without filling that byte, so avail_out stays 1, also when the end was already
    // reached with the last row.
    std::uint8_t extra = 0;
    inflate_into(&extra, 1);
    EXPECT_EQ(rc, Z_STREAM_END) << "no valid end (Adler-32 included) after the last row";
    EXPECT_EQ(z.avail_out, 1u) << "data after the last row";
    inflateEnd(&z);
}

void spng_rows(std::span<const std::uint8_t> png, const RowCheck& row) {
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
    ASSERT_EQ(spng_set_png_buffer(ctx.get(), png.data(), png.size()), 0);
    spng_ihdr ihdr{};
    ASSERT_EQ(spng_get_ihdr(ctx.get(), &ihdr), 0);
    ASSERT_EQ(spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_PROGRESSIVE), 0);
    std::vector<std::uint8_t> pixels(std::size_t{ihdr.width} * 4);
    std::uint32_t rows = 0;
    int rc = 0;
    do {
        spng_row_info info{};
        rc = spng_get_row_info(ctx.get(), &info);
        if (rc != 0) break;
        rc = spng_decode_row(ctx.get(), pixels.data(), pixels.size());
        // libspng returns SPNG_EOI together with the last row, so that code must still reach the
        // callback; the loop condition then stops. Any other code breaks out and fails the check
        // after the loop.
        if (rc != 0 && rc != SPNG_EOI) break;
        ASSERT_EQ(info.row_num, rows);
        row(info.row_num, pixels.data());
        ++rows;
    } while (rc == 0);
    EXPECT_EQ(rc, SPNG_EOI) << spng_strerror(rc);
    EXPECT_EQ(rows, ihdr.height);
}

// Flat areas, gradients, soft alpha edges and noise, as in a screenshot with a shadow.
Rgba8Image mixed_image(std::uint32_t w, std::uint32_t h, unsigned seed) {
    Rgba8Image image = blank_image(w, h);
    std::mt19937 rng(seed);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = image.pixels.data() + (std::size_t{y} * w + x) * 4;
            const std::uint32_t region = (x / 37 + y / 23) % 4;
            for (int k = 0; k < 3; ++k) {
                p[k] = region == 0   ? static_cast<std::uint8_t>(200 + k)
                       : region == 1 ? static_cast<std::uint8_t>(x + 3 * y + k)
                       : region == 2 ? static_cast<std::uint8_t>(rng())
                                     : static_cast<std::uint8_t>(40 + (rng() % 9));
            }
            // In region 1 alpha climbs from 0 in the top row to 255 in the bottom one. The
            // std::max keeps an image of height 1 from dividing by zero.
            p[3] = region == 1 ? static_cast<std::uint8_t>(y * 255 / std::max(1u, h - 1)) : 255;
        }
    }
    return image;
}

TEST(PngOutput, RoundTripsExactlyThroughZlibAndLibspng) {
    struct Case {
        std::uint32_t w, h;
        bool mixed;
    };
    for (const Case c :
         {Case{1, 1, false}, Case{3, 7, false}, Case{257, 33, false}, Case{64, 1, false},
          Case{1, 64, false}, Case{700, 300, true}, Case{1920, 64, true},
          // The rows reach the compressor in runs of a few hundred kilobytes: several rows to
          // a run, then rows wider than a run, one each.
          Case{1000, 700, true}, Case{70000, 3, true}}) {
        const Rgba8Image image =
            c.mixed ? mixed_image(c.w, c.h, c.w + c.h) : noisy_image(c.w, c.h, c.w * 31 + c.h);
        auto png = encode_png(image);
        ASSERT_TRUE(png.ok());
        const std::size_t n = std::size_t{c.w} * 4;
        std::uint32_t zlib_rows_seen = 0, spng_rows_seen = 0;
        // Builds a callback that counts into the variable given, so each decoder has its own count
        // and one that stops early shows up in the comparison with c.h.
        const auto check = [&](std::uint32_t& seen) {
            return [&](std::uint32_t y, const std::uint8_t* pixels) {
                ++seen;
                EXPECT_EQ(std::memcmp(pixels, image.pixels.data() + y * n, n), 0)
                    << c.w << "x" << c.h << " row " << y;
            };
        };
        zlib_rows(byte_span(png.value()), check(zlib_rows_seen));
        spng_rows(byte_span(png.value()), check(spng_rows_seen));
        EXPECT_EQ(zlib_rows_seen, c.h);
        EXPECT_EQ(spng_rows_seen, c.h);
        EXPECT_EQ(layout_of(byte_span(png.value())).width, c.w);
        EXPECT_EQ(layout_of(byte_span(png.value())).height, c.h);
    }
}

// An independent reader in another language: the Python script's own unfiltering after
// Python's zlib (and Pillow, where installed) gives back the pixels.
TEST(PngOutput, RoundTripsExactlyThroughAnIndependentPythonReader) {
    const testing::TempDir dir;
    struct Case {
        std::uint32_t w, h;
        bool mixed;
    };
    for (const Case c : {Case{1, 1, false}, Case{5, 3, false}, Case{257, 33, false},
                         Case{300, 120, true}, Case{900, 400, true}}) {
        const Rgba8Image image =
            c.mixed ? mixed_image(c.w, c.h, c.w + c.h) : noisy_image(c.w, c.h, c.w * 31 + c.h);
        auto png = encode_png(image);
        ASSERT_TRUE(png.ok());
        const std::filesystem::path in = dir.path / "in.png", out = dir.path / "out.rgba";
        testing::write_file(in, as_text(byte_span(png.value())));
        // Without this, a script that wrote nothing could be judged by the output of the case
        // before.
        std::filesystem::remove(out);
        const std::string command = std::string("'") + MORVEX_PYTHON3 + "' '" + MORVEX_SOURCE_DIR +
                                    "/tests/png_decode_check.py' '" + in.string() + "' '" +
                                    out.string() + "' >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const std::string pixels = testing::read_file(out);
        ASSERT_EQ(pixels.size(), image.pixels.size) << c.w << "x" << c.h;
        EXPECT_EQ(std::memcmp(pixels.data(), image.pixels.data(), pixels.size()), 0)
            << c.w << "x" << c.h;
    }
}

// The compressor at every level, with an output buffer far too small to start with, and on
// noise that does not compress: the stream inflates to the input.
TEST(PngOutput, ZlibStreamInflatesToItsInputAtEveryLevelAndOutputSize) {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> mixed(300000), noise(200000);
    for (std::size_t i = 0; i < mixed.size(); ++i)
        mixed[i] = (i / 1000) % 2 ? static_cast<std::uint8_t>(i / 3) : 0;
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    for (const auto* input : {&mixed, &noise}) {
        for (int level = 0; level <= 3; ++level) {
            for (std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
                auto z = zlib_compress(input->data(), input->size(), level, capacity);
                ASSERT_TRUE(z.ok()) << one_line(z.error());
                // uncompress takes the room available in back_size and leaves the length written
                // there; after the resize, the comparison covers the length as well as the bytes.
                std::vector<std::uint8_t> back(input->size() + 1);
                uLongf back_size = back.size();
                ASSERT_EQ(uncompress(back.data(), &back_size, z.value().data(), z.value().size),
                          Z_OK)
                    << "level " << level << " capacity " << capacity;
                back.resize(back_size);
                EXPECT_TRUE(back == *input) << "level " << level << " capacity " << capacity;
            }
        }
    }
    // No input at all, not even a pointer, must still give a complete stream that inflates to zero
    // bytes.
    auto empty = zlib_compress(nullptr, 0);
    ASSERT_TRUE(empty.ok());
    std::uint8_t none = 0;
    uLongf none_size = 1;
    EXPECT_EQ(uncompress(&none, &none_size, empty.value().data(), empty.value().size), Z_OK);
    EXPECT_EQ(none_size, 0u);
    EXPECT_FALSE(zlib_compress(mixed.data(), mixed.size(), 4).ok());
}

// A picture with more than 4 GiB of filtered rows, more than the compressor counts in one
// call: the rows go to it in pieces, and the stream's Adler-32 must cover them all. A uniform
// background with a stripe and sparse rows of detail keeps the PNG small and the picture quick
// to make; the decoders' rows are compared with the picture's as they stream past.
struct BigPicture {
    // A row is 131072 bytes, or 131073 with its filter byte, and 32769 of them make 4295131137,
    // just above 2^32 = 4294967296. The pixels alone pass that mark too, by one row.
    static constexpr std::uint32_t width = 32768, height = 32769;
    static constexpr std::size_t row_bytes = std::size_t{width} * 4;
    std::vector<std::uint8_t> background = std::vector<std::uint8_t>(row_bytes);

    BigPicture() {
        for (std::size_t i = 0; i < row_bytes; ++i) {
            const bool stripe = (i / 4) % 4096 == 100, alpha = i % 4 == 3;
            background[i] = static_cast<std::uint8_t>(stripe ? (alpha ? 128 : 250)
                                                             : (alpha ? 255 : 0x30 * (i % 4 + 1)));
        }
    }
    // Picks rows 5, 8196, 16387 and 24578 and the last two, 32767 and 32768. The filtered bytes
    // cross 4 GiB inside row 32767, so the data around and after the crossing is detail, not
    // background that would look the same if misplaced.
    static bool detailed(std::uint32_t y) { return y % 8191 == 5 || y + 2 >= height; }
    // Each byte follows from i and y alone, so the expected row can be made again while decoding
    // instead of being stored.
    static void detail_row(std::uint32_t y, std::uint8_t* out) {
        for (std::size_t i = 0; i < row_bytes; ++i)
            out[i] = static_cast<std::uint8_t>((i * 2654435761u + y * 40503u) >> 11);
    }
};

TEST(PngOutput, MoreThanFourGibibytesOfFilteredRowsDecodeExactly) {
    if (under_sanitizer()) {
        GTEST_SKIP() << "4 GiB of pixels under the sanitizer's shadow memory and slowdown";
    }
    const BigPicture picture;
    constexpr std::size_t n = BigPicture::row_bytes;
    constexpr std::uint32_t h = BigPicture::height;
    // The filtered rows reach the compressor in runs, so the run holds one buffer of 4 GiB,
    // the pixels.
    ASSERT_GT((n + 1) * h, std::size_t{1} << 32);
    // Declared outside the block so that the file outlives the image, whose scope ends before the
    // decoders start.
    ByteBuffer png;
    {
        Rgba8Image image = blank_image(BigPicture::width, h);
        for (std::uint32_t y = 0; y < h; ++y) {
            std::uint8_t* at = image.pixels.data() + std::size_t{y} * n;
            if (BigPicture::detailed(y)) {
                BigPicture::detail_row(y, at);
            } else {
                std::memcpy(at, picture.background.data(), n);
            }
        }
        auto encoded = encode_png(std::move(image));
        ASSERT_TRUE(encoded.ok()) << one_line(encoded.error());
        png = std::move(encoded).value();
    }
    EXPECT_LT(png.size, std::size_t{64} << 20);
    EXPECT_EQ(layout_of(byte_span(png)).idat.size(), 1u);
    std::vector<std::uint8_t> detail(n);
    for (const auto& decode : {zlib_rows, spng_rows}) {
        std::uint32_t seen = 0, wrong = 0;
        decode(byte_span(png), [&](std::uint32_t y, const std::uint8_t* pixels) {
            const std::uint8_t* expected = picture.background.data();
            if (BigPicture::detailed(y)) {
                BigPicture::detail_row(y, detail.data());
                expected = detail.data();
            }
            // The counter goes up for each differing row, but only the first is reported, which
            // keeps a broken picture from printing thousands of failures.
            if (std::memcmp(pixels, expected, n) != 0 && wrong++ == 0) {
                ADD_FAILURE() << "first differing row: " << y;
            }
            ++seen;
        });
        EXPECT_EQ(seen, h);
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(PngOutput, StreamIsSignatureIhdrIdatIendWithValidCrcs) {
    auto png = encode_png(noisy_image(40, 30, 5));
    ASSERT_TRUE(png.ok());
    const std::string s = as_text(byte_span(png.value()));
    ASSERT_EQ(s.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::vector<std::string> types;
    for (std::size_t at = 8; at < s.size();) {
        const std::uint32_t length = be32(s, at);
        types.push_back(s.substr(at + 4, 4));
        // The CRC covers the type and the data but not the length field. For IHDR it runs over the
        // 17 bytes from offset 12 and is stored at 29.
        EXPECT_EQ(be32(s, at + 8 + length), crc32(s, at + 4, length + 4)) << types.back();
        at += 12 + length;
    }
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types.front(), "IHDR");
    EXPECT_EQ(types.back(), "IEND");
    for (std::size_t i = 1; i + 1 < types.size(); ++i) EXPECT_EQ(types[i], "IDAT");
    // IHDR: size, bit depth 8, colour type 6, deflate, adaptive filtering, no interlace.
    EXPECT_EQ(be32(s, 8), 13u);
    EXPECT_EQ(be32(s, 16), 40u);
    EXPECT_EQ(be32(s, 20), 30u);
    // The length is given because the literal contains zero bytes, at the first of which the
    // string would otherwise end.
    EXPECT_EQ(s.substr(24, 5), std::string("\x08\x06\x00\x00\x00", 5));
}

TEST(PngOutput, RefusesEmptyImagesWidthFirst) {
    struct Case {
        std::uint32_t w, h;
        const char* message;
    };
    for (const Case& c :
         {Case{0, 5, "Zero width not allowed"}, Case{5, 0, "Zero height not allowed"},
          Case{0, 0, "Zero width not allowed"}}) {
        // The image carries no pixels, only its size. The messages are compared in order, the
        // general failure before its cause, and with both sides zero the width is the one named.
        auto png = encode_png(Rgba8Image{c.w, c.h, {}});
        ASSERT_FALSE(png.ok());
        EXPECT_EQ(png.error().messages,
                  (std::vector<std::string>{"Failed to encode processed image as PNG", c.message}));
    }
}

}  // namespace
}  // namespace morvex
