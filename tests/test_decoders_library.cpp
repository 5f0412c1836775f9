// The library-backed decoders: JPEG, GIF, WebP, TIFF, OpenEXR and QOI. Fixtures come from
// tests/fixtures/make_library_fixtures.py, which lists them in library_manifest.txt with the
// RGBA pixels each must give. Lossy fixtures (JPEG, lossy WebP, JPEG-in-TIFF) were checked
// against the pixels the format's reference tool decodes with the same library; a difference
// of up to 2 per sample is allowed there, so that a library update's rounding changes pass.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "front_end/decoders/decoder_table.hpp"
#include "front_end/decoders/decoders.hpp"
#include "front_end/decoders/image_input.hpp"
#include "test_support.hpp"

namespace morvex {
namespace {

using namespace morvex::testing;

// One row of the manifest. The expected pixels lie beside the fixture under the same path with
// ".rgba" added, so the path alone leads to both the input and its result.
struct Fixture {
    std::string path;  // under tests/fixtures
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int tolerance = 0;   // largest difference allowed per sample
    bool strict = true;  // every shorter prefix must fail
};

// Reads rows of five fields split by white space, so a path cannot hold a space. Reading stops at
// the first row that does not parse, and a missing file gives an empty list.
std::vector<Fixture> manifest() {
    std::ifstream in(fixture("library_manifest.txt"));
    std::vector<Fixture> out;
    Fixture f;
    std::string mode;
    while (in >> f.path >> f.width >> f.height >> f.tolerance >> mode) {
        // Any word but "strict" makes the fixture lenient: a prefix of it may then decode, but
        // only to the full pixels.
        f.strict = mode == "strict";
        out.push_back(f);
    }
    // The callers loop over the result and would pass on an empty list without testing anything.
    // This floor makes a missing or cut-off manifest fail instead.
    EXPECT_GE(out.size(), 30u);
    return out;
}

// The largest difference between two equally long sample runs, or -1 when the lengths differ.
int largest_difference(const std::uint8_t* got, std::size_t got_size, const std::string& want) {
    // -1 lies below every tolerance, so an upper bound alone would accept it. The callers
    // therefore also check that the result is at least 0.
    if (got_size != want.size()) return -1;
    int worst = 0;
    for (std::size_t i = 0; i < got_size; ++i) {
        // The wanted byte goes through uint8_t first because plain char may be signed. 250 against
        // the byte 0xFE must give |250 - 254| = 4; read as -2 it would give 252.
        worst = std::max(worst, std::abs(int{got[i]} - int{static_cast<std::uint8_t>(want[i])}));
    }
    return worst;
}

TEST(LibraryDecoders, EveryFixtureReachesSwappyWithItsPixels) {
    ToolScene scene;
    for (const Fixture& f : manifest()) {
        const Rgba8Image got = scene.decode_through_tool(fixture(f.path).string());
        EXPECT_EQ(got.width, f.width) << f.path;
        EXPECT_EQ(got.height, f.height) << f.path;
        const int diff = largest_difference(got.pixels.data(), got.pixels.size,
                                            read_file(fixture(f.path + ".rgba")));
        EXPECT_GE(diff, 0) << f.path;
        EXPECT_LE(diff, f.tolerance) << f.path;
    }
}

// The bytes written grow with the square of a fixture's size: 1000 bytes mean 1000 loads and about
// 500 kB written. Fixtures in the manifest have to stay small.
TEST(LibraryDecoders, EveryShorterPrefixFailsCleanly) {
    TempDir dir;
    for (const Fixture& f : manifest()) {
        const std::string whole = read_file(fixture(f.path));
        const std::string expected = read_file(fixture(f.path + ".rgba"));
        // The extension is kept because a prefix of a few bytes holds no signature to tell the
        // format by.
        const std::string path = (dir.path / ("cut" + extension_of(f.path))).string();
        // Starts with the empty file and stops one byte short of the whole one.
        for (std::size_t n = 0; n < whole.size(); ++n) {
            write_file(path, whole.substr(0, n));
            auto image = load_image(path);
            if (image.ok()) {
                EXPECT_FALSE(f.strict) << f.path << " cut to " << n << " bytes decoded";
                // Never made-up pixels: a prefix that decodes held every pixel.
                EXPECT_LE(largest_difference(image.value().pixels.data(), image.value().pixels.size,
                                             expected),
                          f.tolerance)
                    << f.path << " cut to " << n;
                // A prefix that decodes to an image of another size gives -1, which passes the
                // bound above and is caught here.
                EXPECT_GE(largest_difference(image.value().pixels.data(), image.value().pixels.size,
                                             expected),
                          0)
                    << f.path << " cut to " << n;
                // The check below reads the error, which belongs to failed loads only.
                continue;
            }
            EXPECT_TRUE(
                one_line(image.error()).starts_with("Failed to open image '" + path + "': "));
        }
    }
}

// Flipped bytes anywhere give pixels or an error, never a crash (a crash ends this test).
TEST(LibraryDecoders, CorruptedBytesEndInPixelsOrAnError) {
    TempDir dir;
    // A fixed seed gives the same flips on every run, so a failure can be repeated. All fixtures
    // draw from one sequence, so a row added to the manifest changes the flips of the rows after
    // it.
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
        seed = seed * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after very few steps, the lowest one simply
        // alternating, and the callers take small remainders. The shift drops those bits.
        return seed >> 8;
    };
    for (const Fixture& f : manifest()) {
        const std::string whole = read_file(fixture(f.path));
        const std::string path = (dir.path / ("flipped" + extension_of(f.path))).string();
        for (int round = 0; round < 150; ++round) {
            std::string bytes = whole;
            // One to four flips, drawn once before the loop starts.
            for (std::uint32_t k = 0, flips = 1 + next() % 4; k < flips; ++k) {
                // Positions can repeat and a drawn value can equal the old byte, so a round may
                // change fewer bytes than it draws. The remainder needs a fixture that is not
                // empty.
                bytes[next() % bytes.size()] = static_cast<char>(next());
            }
            write_file(path, bytes);
            auto image = load_image(path);
            // A changed byte may leave a valid file with other pixels, so a successful load is not
            // compared with anything.
            if (!image.ok()) {
                EXPECT_TRUE(
                    one_line(image.error()).starts_with("Failed to open image '" + path + "': "));
            }
        }
    }
}

// Bytes past the first frame are never read: the animated GIF decodes once its first frame
// is complete, and not before.
TEST(LibraryDecoders, GifNeedsOnlyItsFirstFrame) {
    TempDir dir;
    const std::string whole = read_file(fixture("gif/interlaced_offset.gif"));
    const std::string path = (dir.path / "cut.gif").string();
    // 0 means that no prefix has decoded yet, and it also keeps the loop running.
    std::size_t first_success = 0;
    // The whole file is the last prefix tried, so a 0 after the loop means that not even the
    // complete file decoded.
    for (std::size_t n = 0; n <= whole.size() && first_success == 0; ++n) {
        write_file(path, whole.substr(0, n));
        if (load_image(path).ok()) first_success = n;
    }
    ASSERT_GT(first_success, 0u);
    // More than 20 bytes must be left over, which rules out a decoder that waits for the end of
    // the file. With 500 bytes the first success would have to come before 480.
    EXPECT_LT(first_success, whole.size() - 20);
    write_file(path, whole.substr(0, first_success));
    auto image = load_image(path);
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(pixel_bytes(image.value()), read_file(fixture("gif/interlaced_offset.gif.rgba")));
}

TEST(LibraryDecoders, DeliveredLayouts) {
    // The decoders are called directly, because load_image returns RGBA and the delivered layout
    // can no longer be seen there. The layout does not simply follow the file's channels: an
    // opaque lossless WebP still gives Rgba8, a CMYK JPEG gives Rgb8 but a CMYK TIFF Rgba8, and an
    // OpenEXR file with luminance alone gives three floats per pixel.
    const LayoutCase cases[] = {
        {"jpeg/baseline.jpg", decode_jpeg, PixelLayout::Rgb8},
        {"jpeg/progressive.jpg", decode_jpeg, PixelLayout::Rgb8},
        {"jpeg/grey.jpg", decode_jpeg, PixelLayout::L8},
        {"jpeg/cmyk_adobe.jpg", decode_jpeg, PixelLayout::Rgb8},
        {"gif/transparent.gif", decode_gif, PixelLayout::Rgba8},
        {"webp/lossy.webp", decode_webp, PixelLayout::Rgb8},
        {"webp/lossy_alpha.webp", decode_webp, PixelLayout::Rgba8},
        {"webp/lossless_opaque.webp", decode_webp, PixelLayout::Rgba8},
        {"webp/animated.webp", decode_webp, PixelLayout::Rgba8},
        {"tiff/grey8.tif", decode_tiff, PixelLayout::L8},
        {"tiff/bilevel_g4.tif", decode_tiff, PixelLayout::L8},
        {"tiff/grey_alpha.tif", decode_tiff, PixelLayout::La8},
        {"tiff/grey16_lzw_be.tif", decode_tiff, PixelLayout::L16},
        {"tiff/rgb8.tif", decode_tiff, PixelLayout::Rgb8},
        {"tiff/rgba8_associated.tif", decode_tiff, PixelLayout::Rgba8},
        {"tiff/rgb16.tif", decode_tiff, PixelLayout::Rgb16},
        {"tiff/rgba32f.tif", decode_tiff, PixelLayout::Rgba32F},
        {"tiff/rgb32f_zip_predictor.tif", decode_tiff, PixelLayout::Rgb32F},
        {"tiff/palette4.tif", decode_tiff, PixelLayout::Rgb8},
        {"tiff/cmyk.tif", decode_tiff, PixelLayout::Rgba8},
        {"openexr/rgba_half.exr", decode_openexr, PixelLayout::Rgba32F},
        {"openexr/rgb_float_extra_channel.exr", decode_openexr, PixelLayout::Rgb32F},
        {"openexr/luminance.exr", decode_openexr, PixelLayout::Rgb32F},
        {"qoi/rgb.qoi", decode_qoi, PixelLayout::Rgb8},
        {"qoi/rgba.qoi", decode_qoi, PixelLayout::Rgba8},
    };
    for (const LayoutCase& c : cases) expect_delivered_layout(c);
}

TEST(LibraryDecoders, FloatSamplesArriveUnchanged) {
    // The float TIFF holds red = ((19x + 7) mod 256) / 200 on row 0, unclamped above 1.
    auto tiff = decode_file(decode_tiff, fixture("tiff/rgba32f.tif").string());
    // Fatal, since the lines below take the value out of the result.
    ASSERT_TRUE(tiff.ok()) << one_line(tiff.error());
    const std::vector<float> t = samples_of<float>(tiff.value());
    for (std::uint32_t x = 0; x < 13; ++x) {
        // Red is the first of four floats per pixel. x = 1 gives 26 / 200 = 0.13. The numerator
        // reaches only 235 at x = 12, so the remainder never takes effect on this row.
        EXPECT_EQ(t[x * 4], static_cast<float>(((x * 19 + 7) % 256) / 200.0)) << x;
    }
    // 235 / 200 = 1.175, which a decoder that clamps to 1 would lose.
    EXPECT_GT(t[12 * 4], 1.0f);  // (19 * 12 + 7) / 200

    // Tiles and ZIP compression give the very samples of the uncompressed scanline file.
    auto lines = decode_file(decode_openexr, fixture("openexr/rgba_half.exr").string());
    auto tiles = decode_file(decode_openexr, fixture("openexr/rgba_half_tiled_zip.exr").string());
    ASSERT_TRUE(lines.ok()) << one_line(lines.error());
    ASSERT_TRUE(tiles.ok()) << one_line(tiles.error());
    const std::vector<float> l = samples_of<float>(lines.value());
    // Compares the lengths as well as every sample, without tolerance.
    EXPECT_EQ(l, samples_of<float>(tiles.value()));
    // Half samples widen exactly: green is round_to_half(((37y + 3) mod 256) / 255).
    EXPECT_EQ(l[1], 1542.0f / 131072.0f);  // the half nearest to 3 / 255
    // Red of the first pixel, about -0.145. Clamping to the displayable range would turn it into
    // 0.
    EXPECT_LT(l[0], 0.0f);                 // 7 / 128 - 0.2 stays negative

    // Y alone becomes grey.
    auto grey = decode_file(decode_openexr, fixture("openexr/luminance.exr").string());
    ASSERT_TRUE(grey.ok()) << one_line(grey.error());
    const std::vector<float> g = samples_of<float>(grey.value());
    // Steps by three because luminance is delivered as Rgb32F.
    for (std::size_t i = 0; i < g.size(); i += 3) {
        EXPECT_EQ(g[i], g[i + 1]);
        EXPECT_EQ(g[i], g[i + 2]);
    }
}

TEST(LibraryDecoders, SixteenBitSamplesArriveUnchanged) {
    // The big-endian, LZW-compressed grey file holds (v * 257 + i) mod 65536 at pixel i.
    auto image = decode_file(decode_tiff, fixture("tiff/grey16_lzw_be.tif").string());
    ASSERT_TRUE(image.ok()) << one_line(image.error());
    std::vector<std::uint16_t> samples(image.value().data.size / 2);
    // Copied rather than cast, as the byte buffer need not be aligned for 16-bit reads. The
    // samples are read in the machine's own byte order, so the decoder must already have swapped
    // the file's.
    std::memcpy(samples.data(), image.value().data.data(), image.value().data.size);
    for (std::uint32_t i = 0; i < samples.size(); ++i) {
        const std::uint32_t x = i % 13, y = i / 13;
        // At i = 14, x and y are both 1, so v = (26 * 2 + 40) mod 256 = 92 and the sample is 92 *
        // 257 + 14 = 23658, or 0x5C6A. v * 257 alone has two equal bytes; adding i makes them
        // differ, so a missing byte swap shows.
        const std::uint32_t v = (((x * 19 + 7) % 256) * 2 + (y * 37 + 3) % 256) % 256;
        EXPECT_EQ(samples[i], (v * 257 + i) % 65536) << i;
    }
}

TEST(LibraryDecoders, HugeHeadersAreRefusedBeforeAllocation) {
    for (const char* name : {"jpeg/huge.jpg", "gif/huge.gif", "webp/huge.webp", "tiff/huge.tif",
                             "openexr/huge.exr", "qoi/huge.qoi"}) {
        const std::string path = fixture(name).string();
        // The whole chain is compared, so a library's own complaint about the size, or a further
        // cause behind this one, would fail.
        EXPECT_EQ(load_error(path), "Failed to open image '" + path + "': Memory limit exceeded");
    }
}

TEST(LibraryDecoders, UnsupportedVariantsSayWhat) {
    struct Case {
        const char* path;
        const char* message;  // after "Failed to open image '...': "
    };
    // The two TIFF rows are close neighbours of grey8.tif and cmyk.tif, which do decode. The
    // message has to carry the numbers found in the file.
    const Case cases[] = {
        {"tiff/grey12.tif",
         "The decoder for Tiff does not support the format features photometric interpretation "
         "1 with 1 samples of 12 bits (sample format 1)"},
        {"tiff/cmyk_alpha.tif",
         "The decoder for Tiff does not support the format features photometric interpretation "
         "5 with 5 samples of 8 bits (sample format 1) and alpha"},
        {"openexr/depth_only.exr",
         "The decoder for OpenExr does not support the format features images without R, G, B "
         "or Y channels"},
    };
    for (const Case& c : cases) {
        const std::string path = fixture(c.path).string();
        const std::string chain = load_error(path);
        // Only the start is compared, so a further cause may follow the message.
        EXPECT_TRUE(chain.starts_with("Failed to open image '" + path + "': " + c.message))
            << chain;
    }
}

// "Format error decoding {name}: D: D", the description repeated as the cause.
void expect_format_error(const std::string& chain, const std::string& path,
                         const std::string& name) {
    const std::string prefix =
        "Failed to open image '" + path + "': Format error decoding " + name + ": ";
    ASSERT_TRUE(chain.starts_with(prefix)) << chain;
    const std::string rest = chain.substr(prefix.size());
    // Rules out an empty description, and keeps the subtraction below from wrapping. A failed
    // ASSERT leaves only this helper, so the caller goes on to its next case.
    ASSERT_GE(rest.size(), 3u) << chain;
    // For "bad: bad" the size is 8 and half is 3, so the text splits into "bad", ": " and "bad".
    // An odd size leaves the second part one character longer, and the comparison fails.
    const std::size_t half = (rest.size() - 2) / 2;
    EXPECT_EQ(rest.substr(0, half), rest.substr(half + 2)) << chain;
    EXPECT_EQ(rest.substr(half, 2), ": ") << chain;
}

TEST(LibraryDecoders, MalformedFilesAreFormatErrors) {
    TempDir dir;
    struct Case {
        const char* extension;
        const char* name;
        std::string bytes;
    };
    const std::string garbage =
        "this is not an image at all, just some words" + std::string(300, 'x');
    std::string bad_qoi = read_file(fixture("qoi/rgb.qoi"));
    // Byte 12 follows the four-byte signature and the two four-byte sizes. QOI allows only 3 or 4
    // here.
    bad_qoi[12] = 5;  // channel count
    std::string no_end_qoi = read_file(fixture("qoi/rgba.qoi"));
    // A QOI stream ends with seven zero bytes and a 1. All pixels are still intact, so this fails
    // only if the decoder checks the end marker.
    no_end_qoi.back() = 2;  // end marker
    std::string bad_jpeg = read_file(fixture("jpeg/baseline.jpg"));
    // The signature and the first half of the data are real, so the fault appears only while
    // decoding.
    bad_jpeg.resize(bad_jpeg.size() / 2);
    const Case cases[] = {
        {".jpg", "Jpeg", garbage},    {".jpeg", "Jpeg", bad_jpeg},
        {".gif", "Gif", garbage},     {".webp", "WebP", garbage},
        {".tif", "Tiff", garbage},    {".tiff", "Tiff", "II*\0\x08\0\0\0" + garbage},
        {".exr", "OpenExr", garbage}, {".exr", "OpenExr", "\x76\x2f\x31\x01" + garbage},
        {".qoi", "Qoi", garbage},     {".qoi", "Qoi", bad_qoi},
        {".qoi", "Qoi", no_end_qoi},  {".gif", "Gif", "GIF89a\x01\0\x01\0\0\0\0\x3B"},
    };
    int i = 0;
    for (const Case& c : cases) {
        // The counter keeps the names apart, as several cases share an extension.
        const std::string path = (dir.path / ("bad" + std::to_string(i++) + c.extension)).string();
        write_file(path, c.bytes);
        expect_format_error(load_error(path), path, c.name);
    }
}

// What the user sees: the stage-2 line, exit status 0, no crash, for each format.
TEST(LibraryDecoders, BrokenFilesGiveTheStageTwoLine) {
    ToolScene scene;
    for (const char* name :
         {"jpeg/progressive.jpg", "gif/transparent.gif", "webp/lossy.webp", "webp/animated.webp",
          "tiff/rgb8_tiled.tif", "openexr/rgb_float_tiled_piz.exr", "qoi/rgba.qoi"}) {
        const std::string whole = read_file(fixture(name));
        // Two kinds of damage: the first two thirds of the file, and the whole file with two bytes
        // put before its signature. Of 300 bytes the first keeps 200, and the second has 302 with
        // the signature at offset 2.
        for (const std::string& bytes :
             {whole.substr(0, whole.size() * 2 / 3), "\x01\x02" + whole}) {
            const std::string path = (scene.dir.path / ("broken" + extension_of(name))).string();
            write_file(path, bytes);
            const RunResult r = scene.run_effects_off(path);
            EXPECT_EQ(r.signal, 0) << name;
            EXPECT_EQ(r.exit_code, 0) << name;
            EXPECT_TRUE(r.err.starts_with("Error processing '" + path +
                                          "': Failed to open image '" + path + "': "))
                << name << ": " << r.err;
            EXPECT_FALSE(std::filesystem::exists(scene.bin / "received.png")) << name;
        }
    }
    const std::string huge = fixture("tiff/huge.tif").string();
    // The complete error output is compared, newline included, so nothing else may be printed.
    EXPECT_EQ(scene.run_effects_off(huge).err, "Error processing '" + huge +
                                                   "': Failed to open image '" + huge +
                                                   "': Memory limit exceeded\n");
}

}  // namespace
}  // namespace morvex
