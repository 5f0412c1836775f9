// The short road for plain PNG files against the usual decoder: the same image wherever it
// takes a file, and nothing (so that the usual decoder speaks) for everything else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "front_end/decoders/decoders.hpp"
#include "front_end/decoders/image_input.hpp"
#include "front_end/decoders/png_fast_path.hpp"
#include "test_support.hpp"

namespace morvex {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Most significant byte first, as PNG stores its integers: 300 becomes 0, 0, 1, 44.
void put32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// The length counts the data alone, while the CRC covers the type and the data. bad_crc flips the
// lowest bit, so the sum is wrong whatever the content.
void put_chunk(Bytes& out, const char* type, const Bytes& data, bool bad_crc = false) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32(out, libdeflate_crc32(0, body.data(), body.size()) ^ (bad_crc ? 1u : 0u));
}

// The defaults describe a plain 8-bit RGBA file with one IDAT chunk. depth and interlace only
// change the header, not the rows; colour type 6 gives rows of four bytes a pixel and other types
// three. idat_parts must not be 0, as the stream's size is divided by it.
struct Recipe {
    std::uint32_t width = 5, height = 4;
    std::uint8_t colour_type = 6, depth = 8, interlace = 0;
    int idat_parts = 1;
    bool text_chunk = false, bad_idat_crc = false, trailing_bytes = false, bad_filter = false,
         truncated_stream = false, extra_stream_bytes = false, no_iend = false;
};

// A PNG of noise with runs, each row under the filter (row mod 5).
Bytes make_png(const Recipe& r, std::uint32_t seed) {
    std::mt19937 rng(seed);
    const std::size_t bpp = r.colour_type == 6 ? 4 : 3;
    const std::size_t n = r.width * bpp;
    Bytes raw, previous(n, 0);
    for (std::uint32_t y = 0; y < r.height; ++y) {
        Bytes row(n);
        for (std::size_t i = 0; i < n; ++i) {
            row[i] = rng() % 3 ? static_cast<std::uint8_t>(rng()) : (i >= bpp ? row[i - bpp] : 7);
        }
        const int filter = static_cast<int>(y % 5);
        // A bad last row is labelled 5, one past the filter types PNG defines, though its bytes
        // are still predicted with y % 5.
        raw.push_back(static_cast<std::uint8_t>(r.bad_filter && y == r.height - 1 ? 5 : filter));
        for (std::size_t i = 0; i < n; ++i) {
            // a is the byte one pixel to the left, b the one above and c the one above a. Outside
            // the image they count as 0, as PNG prescribes.
            const int a = i >= bpp ? row[i - bpp] : 0, b = previous[i];
            const int c = i >= bpp ? previous[i - bpp] : 0;
            const int predictor = testing::png_predictor_by_the_rule(filter, a, b, c);
            // Filtering works modulo 256, so the cast keeps the low byte: 10 - 20 is stored as
            // 246. Prediction uses unfiltered bytes, which is why previous takes row and not what
            // went into raw.
            raw.push_back(static_cast<std::uint8_t>(row[i] - predictor));
        }
        previous = row;
    }
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
    // The bound guarantees room, as libdeflate returns 0 when the output does not fit; the resize
    // after it cuts the buffer to the bytes written.
    Bytes zlib(libdeflate_zlib_compress_bound(compressor, raw.size()) + 8);
    zlib.resize(
        libdeflate_zlib_compress(compressor, raw.data(), raw.size(), zlib.data(), zlib.size()));
    libdeflate_free_compressor(compressor);
    // Three of the four bytes of the closing Adler-32 checksum go, so the compressed data itself
    // stays whole. This and the extra byte come before the chunks are written, so the chunk CRCs
    // still match.
    if (r.truncated_stream) zlib.resize(zlib.size() - 3);
    if (r.extra_stream_bytes) zlib.push_back(0);

    Bytes png = {137, 80, 78, 71, 13, 10, 26, 10};
    Bytes ihdr;
    put32(ihdr, r.width);
    put32(ihdr, r.height);
    ihdr.insert(ihdr.end(), {r.depth, r.colour_type, 0, 0, r.interlace});
    put_chunk(png, "IHDR", ihdr);
    if (r.text_chunk) put_chunk(png, "tEXt", Bytes{'a', 0, 'b'});
    // The added 1 keeps the step above 0 and the number of chunks within idat_parts: 100 bytes in
    // 3 parts gives a step of 34, so chunks of 34, 34 and 32.
    const std::size_t part = zlib.size() / r.idat_parts + 1;
    for (std::size_t at = 0; at < zlib.size(); at += part) {
        const Bytes piece(zlib.begin() + at, zlib.begin() + std::min(zlib.size(), at + part));
        put_chunk(png, "IDAT", piece, r.bad_idat_crc);
    }
    if (!r.no_iend) put_chunk(png, "IEND", {});
    if (r.trailing_bytes) png.push_back(0);
    return png;
}

TEST(PngFastPath, PlainFilesDecodeAsTheUsualDecoderDoes) {
    std::uint32_t seed = 1;
    for (std::uint8_t colour_type : {std::uint8_t{6}, std::uint8_t{2}}) {
        for (std::uint32_t width : {1u, 2u, 3u, 4u, 5u, 16u, 17u, 100u}) {
            for (int parts : {1, 3}) {
                Recipe r;
                r.colour_type = colour_type;
                r.width = width;
                r.height = 11;  // every filter type, twice
                r.idat_parts = parts;
                const Bytes png = make_png(r, seed++);
                SCOPED_TRACE("colour type " + std::to_string(colour_type) + " width " +
                             std::to_string(width) + " parts " + std::to_string(parts));
                auto expected = decode_png_memory(png.data(), png.size());
                ASSERT_TRUE(expected);
                const std::optional<DecodedImage> fast = decode_plain_png(png.data(), png.size());
                ASSERT_TRUE(fast);
                EXPECT_EQ(fast->width, expected.value().width);
                EXPECT_EQ(fast->height, expected.value().height);
                EXPECT_EQ(fast->layout, expected.value().layout);
                ASSERT_EQ(fast->data.size, expected.value().data.size);
                EXPECT_EQ(0, std::memcmp(fast->data.data(), expected.value().data.data(),
                                         fast->data.size));
            }
        }
    }
}

TEST(PngFastPath, EverythingElseIsLeftToTheUsualDecoder) {
    struct Case {
        const char* what;
        Recipe recipe;
    };
    std::vector<Case> cases;
    // Each case starts from a fresh Recipe and changes one thing, so that a wrongly accepted file
    // points to the check that let it through.
    auto add = [&](const char* what, auto change) {
        Recipe r;
        change(r);
        cases.push_back({what, r});
    };
    add("ancillary chunk", [](Recipe& r) { r.text_chunk = true; });
    add("interlaced", [](Recipe& r) { r.interlace = 1; });
    add("16-bit", [](Recipe& r) { r.depth = 16; });
    add("grey", [](Recipe& r) { r.colour_type = 0; });
    add("bad IDAT CRC", [](Recipe& r) { r.bad_idat_crc = true; });
    add("bytes after IEND", [](Recipe& r) { r.trailing_bytes = true; });
    add("filter type 5", [](Recipe& r) { r.bad_filter = true; });
    add("truncated zlib stream", [](Recipe& r) { r.truncated_stream = true; });
    add("bytes after the zlib stream", [](Recipe& r) { r.extra_stream_bytes = true; });
    add("no IEND", [](Recipe& r) { r.no_iend = true; });
    add("zero width", [](Recipe& r) { r.width = 0; });
    for (const Case& c : cases) {
        const Bytes png = make_png(c.recipe, 5);
        EXPECT_FALSE(decode_plain_png(png.data(), png.size())) << c.what;
    }
    const Bytes plain = make_png(Recipe{}, 5);
    // At 0 the input is empty, at 7 it ends inside the 8-byte signature, at 30 inside the CRC of
    // IHDR, which takes bytes 29 to 32, and at size - 1 it lacks the last byte of IEND's CRC.
    for (std::size_t cut : {std::size_t{0}, std::size_t{7}, std::size_t{30}, plain.size() - 1}) {
        EXPECT_FALSE(decode_plain_png(plain.data(), cut)) << "cut at " << cut;
    }
}

TEST(PngFastPath, FilesLoadTheSameEitherWay) {
    testing::TempDir dir;
    Recipe with_text;
    with_text.text_chunk = true;
    Recipe bad_crc;
    bad_crc.bad_idat_crc = true;
    for (const Recipe& r : {Recipe{}, with_text, bad_crc}) {
        const Bytes png = make_png(r, 9);
        const std::string path = (dir.path / "shot.png").string();
        testing::write_file(path, std::string(png.begin(), png.end()));
        auto loaded = load_image(path);
        auto expected = decode_png_memory(png.data(), png.size());
        // A file the usual decoder refuses must fail to load too, and with that decoder's own
        // message after the path.
        ASSERT_EQ(static_cast<bool>(loaded), static_cast<bool>(expected));
        if (!expected) {
            EXPECT_EQ(one_line(loaded.error()),
                      "Failed to open image '" + path + "': " + one_line(expected.error()));
            continue;
        }
        const Rgba8Image want = to_rgba8(std::move(expected).value());
        ASSERT_EQ(loaded.value().pixels.size, want.pixels.size);
        EXPECT_EQ(0,
                  std::memcmp(loaded.value().pixels.data(), want.pixels.data(), want.pixels.size));
    }
}

// An icon file whose one entry is `png`.
std::string ico_with(const Bytes& png) {
    Bytes ico = {0, 0, 1, 0, 1, 0, 5, 4, 0, 0, 1, 0, 32, 0};
    // The size and the offset of the PNG, least significant byte first. The 14 bytes above and
    // these 8 make 22, which is where the PNG begins.
    for (std::uint32_t v : {static_cast<std::uint32_t>(png.size()), 22u}) {
        for (int s = 0; s < 32; s += 8) ico.push_back(static_cast<std::uint8_t>(v >> s));
    }
    ico.insert(ico.end(), png.begin(), png.end());
    return std::string(ico.begin(), ico.end());
}

// Every PNG goes through the PNG decoder, which chooses the road: a plain one read from a pipe
// (which has no size to read it by), the same held in an icon, and for contrast one the usual
// decoder must take, each give what libspng gives for the bytes alone.
TEST(PngFastPath, PipesAndIconsGiveWhatTheUsualDecoderGives) {
    testing::TempDir dir;
    Recipe large;
    // 200 rows of 300 * 4 + 1 bytes are 240200, largely noise, so the file exceeds the 64 KiB a
    // Linux pipe holds by default and the writer has to wait while load_image reads.
    large.width = 300;
    large.height = 200;
    Recipe with_text;
    with_text.text_chunk = true;
    for (const Recipe& r : {Recipe{}, large, with_text}) {
        const Bytes png = make_png(r, 11);
        SCOPED_TRACE(std::to_string(r.width) + "x" + std::to_string(r.height) +
                     (r.text_chunk ? " with text" : ""));
        auto expected = decode_png_memory(png.data(), png.size());
        ASSERT_TRUE(expected);
        const Rgba8Image want = to_rgba8(std::move(expected).value());
        // An ASSERT that fails here returns from the lambda only, so writer.join() is still
        // reached; destroying a joinable thread would end the program.
        const auto expect_same = [&](const std::string& path) {
            auto loaded = load_image(path);
            ASSERT_TRUE(loaded) << one_line(loaded.error());
            ASSERT_EQ(loaded.value().pixels.size, want.pixels.size);
            EXPECT_EQ(
                0, std::memcmp(loaded.value().pixels.data(), want.pixels.data(), want.pixels.size));
        };
        const std::string pipe = (dir.path / "shot.png").string();
        // The pipe of the round before still has this name, and mkfifo fails on an existing path.
        std::filesystem::remove(pipe);
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        // Opening a pipe for writing blocks until it is opened for reading, so the writer needs
        // its own thread, and it is joined only after load_image has read the pipe.
        std::thread writer([&] {
            const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            if (::write(fd, png.data(), png.size()) != static_cast<ssize_t>(png.size())) {
                ADD_FAILURE() << "short write to the pipe";
            }
            ::close(fd);
        });
        expect_same(pipe);
        writer.join();
        const std::string icon = (dir.path / "shot.ico").string();
        testing::write_file(icon, ico_with(png));
        expect_same(icon);
    }
}

}  // namespace
}  // namespace morvex
