// The decoders on their fixtures. tests/fixtures/make_own_fixtures.py made those of the
// hand-written decoders (PNM family, farbfeld, TGA, BMP, HDR, ICO and DDS) and lists them in
// own_manifest.txt; make_library_fixtures.py made those of the library-backed decoders (JPEG,
// GIF, WebP, TIFF, OpenEXR and QOI) and lists them in library_manifest.txt; each fixture with
// the RGBA pixels it must give. Lossy fixtures (JPEG, lossy WebP, JPEG-in-TIFF) were checked
// against the pixels the format's reference tool decodes with the same library; a difference
// of up to 2 per sample is allowed there, so that a library update's rounding changes pass.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "front_end/decoders/decoder_table.hpp"
#include "front_end/decoders/decoders.hpp"
#include "front_end/decoders/image_input.hpp"
#include "test_support.hpp"

namespace morvex {
namespace {

using namespace morvex::testing;

// One line of either manifest. The expected pixels are not held here: the tests read them from the
// file named by the path with ".rgba" added, so a fixture needs both files beside each other.
struct Fixture {
    std::string path;  // under tests/fixtures
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Stays 0, an exact match, for the hand-written decoders, because their manifest has no such
    // column.
    int tolerance = 0;   // largest difference allowed per sample
    // When false, a prefix may decode, but its pixels still have to match the full picture within
    // the tolerance.
    bool strict = true;  // every shorter prefix must fail
};

// Both manifests: "path width height mode" for the hand-written decoders' fixtures, whose
// pixels are exact, and "path width height tolerance mode" for the library-backed ones.
std::vector<Fixture> manifest() {
    std::vector<Fixture> out;
    // A single Fixture is refilled for each line and copied into the list. The first loop does not
    // touch the tolerance, so it keeps its default of 0 there. Reading the library manifest first
    // would leak its last tolerance into the exact fixtures.
    Fixture f;
    std::string mode;
    std::ifstream own(fixture("own_manifest.txt"));
    // Extraction stops at the end of the file, but also at the first line that does not parse, for
    // example one with a word where the width belongs. Nothing after such a line is loaded, and a
    // manifest that cannot be opened gives no entries at all.
    while (own >> f.path >> f.width >> f.height >> mode) {
        f.strict = mode == "strict";
        out.push_back(f);
    }
    const std::size_t own_count = out.size();
    std::ifstream library(fixture("library_manifest.txt"));
    while (library >> f.path >> f.width >> f.height >> f.tolerance >> mode) {
        f.strict = mode == "strict";
        out.push_back(f);
    }
    // These floors catch a manifest that is absent or broke off early, which would otherwise let
    // the tests loop over few or no fixtures and pass. They are EXPECT checks because ASSERT
    // returns without a value and so does not compile in a function that returns one. Raising the
    // counts is optional when fixtures are added; removing many needs them lowered.
    EXPECT_GE(own_count, 50u);
    EXPECT_GE(out.size() - own_count, 30u);
    return out;
}

// The largest difference between two equally long sample runs, or -1 when the lengths differ.
int largest_difference(const std::uint8_t* got, std::size_t got_size, const std::string& want) {
    // Callers must test for a negative result as well as for the tolerance, since -1 on its own
    // would satisfy "at most tolerance".
    if (got_size != want.size()) return -1;
    int worst = 0;
    for (std::size_t i = 0; i < got_size; ++i) {
        // The expected bytes come from a std::string, whose char may be signed, so 0xff has to
        // become 255 before it is compared and not -1. Both sides are widened to int so the
        // subtraction can go below zero: 254 against 255 gives -1, hence a difference of 1.
        worst = std::max(worst, std::abs(int{got[i]} - int{static_cast<std::uint8_t>(want[i])}));
    }
    return worst;
}

// Runs the whole path through the tool, where most tests below call the loader or one decoder
// directly. One scene serves all fixtures, and EXPECT keeps the loop going, so a single run
// reports each fixture that fails by its path.
TEST(Decoders, EveryFixtureReachesSwappyWithItsPixels) {
    ToolScene scene;
    for (const Fixture& f : manifest()) {
        const Rgba8Image got = scene.decode_through_tool(fixture(f.path).string());
        EXPECT_EQ(got.width, f.width) << f.path;
        EXPECT_EQ(got.height, f.height) << f.path;
        const int diff = largest_difference(got.pixels.data(), got.pixels.size,
                                            read_file(fixture(f.path + ".rgba")));
        // Has to stand beside the tolerance check: a picture with the wrong number of bytes yields
        // -1, which the next line alone would accept.
        EXPECT_GE(diff, 0) << f.path;
        EXPECT_LE(diff, f.tolerance) << f.path;
    }
}

// What loading a cut file comes to: "decoded", or the error with its numbers left out, so that
// cuts inside one field or one run of data, which differ only in counts and offsets, agree.
std::string outcome_of(const Result<Rgba8Image>& image) {
    if (image.ok()) return "decoded";
    std::string out;
    // The text includes the file's path, so outcomes are comparable only between files loaded from
    // the same path, as the prefix test below does.
    for (const char c : one_line(image.error())) {
        const bool digit = c >= '0' && c <= '9';
        // A run of digits shrinks to a single '#', so numbers of different lengths agree too:
        // "needs 96 of 1024" and "needs 104 of 1024" both become "needs # of #". The test for an
        // empty string comes before back(), which must not be called on one.
        if (!digit || out.empty() || out.back() != '#') out += digit ? '#' : c;
    }
    return out;
}

// The lengths a fixture of `size` bytes is first cut to: every length in the first 128 bytes,
// where the fixtures' headers, colour tables and directories lie, one every sqrt(size) bytes
// through the rest, and each of the last 16, where the end markers are.
std::vector<std::size_t> first_cuts(std::size_t size) {
    // Grows to the smallest number whose square is at least the size. A 10000-byte file gets a
    // stride of 100, so its cuts run 0, 1, 2 up to 128 and then 228, 328 and so on.
    std::size_t stride = 1;
    while (stride * stride < size) ++stride;
    std::vector<std::size_t> cuts;
    // Starts at the empty file and stays below the full size, so the whole fixture is not among
    // the cuts; that one would decode and break the rule for strict fixtures. An empty input
    // yields no cuts.
    for (std::size_t n = 0; n < size; n += n < 128 || n + 16 >= size ? 1 : stride) {
        cuts.push_back(n);
    }
    return cuts;
}

// Every cut of a strict fixture fails; a cut of a lenient one that decodes gives all its
// pixels. The first cuts are followed by every length between two neighbouring cuts whose
// outcomes differ, so each place where the decoder's complaint changes (a header field, a
// table, a chunk, a strip, the end of the data) is cut at exactly, while a fixture costs about
// sqrt(size) decodes beyond its headers and those places instead of one per byte.
TEST(Decoders, EveryShorterPrefixFailsCleanly) {
    TempDir dir;
    for (const Fixture& f : manifest()) {
        const std::string whole = read_file(fixture(f.path));
        const std::string expected = read_file(fixture(f.path + ".rgba"));
        // The extension is kept because the loader goes by it: files further down with a wrong
        // signature still get the error of the format their extension names. The one path is
        // reused for all cuts, so the path inside the messages cannot make two outcomes differ.
        const std::string path = (dir.path / ("cut" + extension_of(f.path))).string();
        // Overwrites the file with the first n bytes, loads it, checks what came out and returns
        // the normalised outcome for comparison with the neighbouring cut.
        auto cut_to = [&](std::size_t n) {
            write_file(path, whole.substr(0, n));
            auto image = load_image(path);
            if (image.ok()) {
                EXPECT_FALSE(f.strict) << f.path << " cut to " << n << " bytes decoded";
                // Never made-up pixels: a prefix that decodes held every pixel.
                const int diff = largest_difference(image.value().pixels.data(),
                                                    image.value().pixels.size, expected);
                EXPECT_GE(diff, 0) << f.path << " cut to " << n;
                EXPECT_LE(diff, f.tolerance) << f.path << " cut to " << n;
            }
            return outcome_of(image);
        };
        const std::vector<std::size_t> cuts = first_cuts(whole.size());
        std::vector<std::string> outcomes;
        for (const std::size_t n : cuts) outcomes.push_back(cut_to(n));
        // Writing the bound as i + 1 < size also covers an empty list, where size - 1 would wrap
        // round to a huge number.
        for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
            // Equal neighbours are taken to mean that nothing changes between them, which is what
            // saves the decodes. A change that reverts within one stride goes unseen.
            if (outcomes[i] == outcomes[i + 1]) continue;
            // If cuts 228 and 328 differ, this tries 229 to 327. The returned outcome is dropped,
            // since only the checks inside cut_to matter now. In the dense part neighbours are one
            // byte apart and the loop does nothing.
            for (std::size_t n = cuts[i] + 1; n < cuts[i + 1]; ++n) cut_to(n);
        }
    }
}

// Random byte changes in every fixture: each decode ends, in pixels or an error, and never by
// a crash (under the sanitizer build, never by touching memory it does not own). Either
// outcome is right, so nothing is asserted on it.
TEST(Decoders, CorruptedBytesEndInPixelsOrAnError) {
    TempDir dir;
    // The fixed seed makes a failure repeatable, as the standard defines the numbers mt19937
    // gives. One generator runs through all fixtures, so adding, removing or reordering a manifest
    // line changes the damage done to the fixtures after it.
    std::mt19937 rng(2024);
    for (const Fixture& f : manifest()) {
        const std::string whole = read_file(fixture(f.path));
        const std::string path = (dir.path / ("bad" + extension_of(f.path))).string();
        for (int round = 0; round < 150; ++round) {
            std::string bytes = whole;
            // One to four bytes per round. Two changes may hit the same place, or write the value
            // already there, so now and then a round decodes a file with fewer changes or none.
            const int changes = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < changes; ++i) {
                // Needs a fixture that is not empty, since the remainder by a size of 0 is
                // undefined. Only the low eight bits of the second number are kept.
                bytes[rng() % bytes.size()] = static_cast<char>(rng());
            }
            write_file(path, bytes);
            // The cast shows that the result is dropped on purpose. A crash would end the whole
            // test program, and that is how this test fails.
            static_cast<void>(load_image(path));
        }
    }
}

// Pins the layout each decoder hands over before any conversion to RGBA, by naming the decoder
// function and not going through load_image. The layout cannot be told from the alpha alone: the
// opaque lossless WebP is expected as Rgba8 and the lossy one as Rgb8. Palette pictures come out
// expanded, and an OpenEXR file with luminance only comes out as three equal channels.
TEST(Decoders, DeliveredLayouts) {
    const LayoutCase cases[] = {
        {"pnm/raw.pbm", decode_pnm, PixelLayout::L8},
        {"pnm/maxval100.pgm", decode_pnm, PixelLayout::L8},
        {"pnm/maxval1000.pgm", decode_pnm, PixelLayout::L16},
        {"pnm/raw16.ppm", decode_pnm, PixelLayout::Rgb16},
        {"pnm/plain.ppm", decode_pnm, PixelLayout::Rgb8},
        {"pnm/gray_alpha.pam", decode_pnm, PixelLayout::La8},
        {"pnm/blackandwhite_alpha.pam", decode_pnm, PixelLayout::La8},
        {"pnm/rgb_alpha.pam", decode_pnm, PixelLayout::Rgba8},
        {"pnm/rgb_alpha16.pam", decode_pnm, PixelLayout::Rgba16},
        {"farbfeld/picture.ff", decode_farbfeld, PixelLayout::Rgba16},
        {"tga/grey8.tga", decode_tga, PixelLayout::L8},
        {"tga/grey_alpha_rle.tga", decode_tga, PixelLayout::La8},
        {"tga/rgb24_bottom_left.tga", decode_tga, PixelLayout::Rgb8},
        {"tga/rgb16_alpha.tga", decode_tga, PixelLayout::Rgba8},
        {"tga/colormapped.tga", decode_tga, PixelLayout::Rgb8},
        {"bmp/rgb32.bmp", decode_bmp, PixelLayout::Rgb8},
        {"bmp/v5_bgra.bmp", decode_bmp, PixelLayout::Rgba8},
        {"bmp/indexed4.bmp", decode_bmp, PixelLayout::Rgb8},
        {"bmp/rle8.bmp", decode_bmp, PixelLayout::Rgba8},
        {"hdr/rle.hdr", decode_hdr, PixelLayout::Rgb32F},
        {"ico/bmp4.ico", decode_ico, PixelLayout::Rgba8},
        {"dds/bgrx32.dds", decode_dds, PixelLayout::Rgb8},
        {"dds/dxt1.dds", decode_dds, PixelLayout::Rgba8},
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
    // A decoder that changes its layout on purpose needs its row here changed too, even if the
    // final RGBA pixels stay the same.
    for (const LayoutCase& c : cases) expect_delivered_layout(c);
}

// Lets a test give a file as a string. The directory object lives only for this call, so the
// returned image has to stand on its own without the file.
Result<DecodedImage> decode_bytes(DecodeFunction decode, const std::string& bytes,
                                  const std::string& extension) {
    TempDir dir;
    const std::string path = (dir.path / ("x" + extension)).string();
    write_file(path, bytes);
    return decode_file(decode, path);
}

// The expected value is value * 255 / maxval, or value * 65535 / maxval above 255, rounded to
// nearest. For 1 of 2 that is 127.5, expected as 128; for 999 of 1000 it is 65469.465, expected as
// 65469. Truncating would fail several rows, among them 1 of 1000, where 65.535 must give 66.
TEST(PnmDecoder, MaxvalScalesToEightOrSixteenBitsRoundingToNearest) {
    struct Case {
        std::uint32_t maxval;
        std::uint32_t value;
        std::uint32_t expected;  // 8-bit when maxval <= 255, else 16-bit
    };
    const Case cases[] = {
        {1, 0, 0},
        {1, 1, 255},
        {2, 1, 128},
        {3, 1, 85},
        {3, 2, 170},
        {100, 50, 128},
        {254, 127, 128},
        {255, 77, 77},
        {256, 128, 32768},
        {1000, 1, 66},
        {1000, 999, 65469},
        {65535, 12345, 12345},
        {65534, 32767, 32768},
    };
    for (const Case& c : cases) {
        // A plain-text picture of a single pixel, so the sample is spelled out in decimal and byte
        // order plays no part.
        const std::string text =
            "P2\n1 1\n" + std::to_string(c.maxval) + "\n" + std::to_string(c.value) + "\n";
        auto image = decode_bytes(decode_pnm, text, ".pgm");
        ASSERT_TRUE(image.ok()) << one_line(image.error());
        // The border lies between 255 and 256, and the table has a row on each side. The layout is
        // asserted before the sample is read, because the wrong one would make the reading below
        // look at bytes of another width.
        if (c.maxval <= 255) {
            ASSERT_EQ(image.value().layout, PixelLayout::L8);
            EXPECT_EQ(image.value().data.data()[0], c.expected) << c.maxval << " " << c.value;
        } else {
            ASSERT_EQ(image.value().layout, PixelLayout::L16);
            EXPECT_EQ(samples_of<std::uint16_t>(image.value())[0], c.expected)
                << c.maxval << " " << c.value;
        }
    }
}

TEST(PnmDecoder, SixteenBitSamplesAreNativeAndHeadersTakeComments) {
    // Puts comments right after the magic number, right after the width and after a space, the
    // places where a simple tokenizer would take them into a number. The pixel string has an
    // explicit length of 12 because it holds zero bytes, at which a plain literal would be cut
    // short.
    const std::string raw = std::string("P6#c\n2#w\n1 # h\n65535\n") +
                            std::string("\x01\x02\x03\x04\x05\x06\xff\xfe\x00\x00\x80\x00", 12);
    auto image = decode_bytes(decode_pnm, raw, ".ppm");
    ASSERT_TRUE(image.ok()) << one_line(image.error());
    // The file stores the high byte first, so the bytes 01 02 must arrive as 0x0102 whatever the
    // byte order of the machine.
    EXPECT_EQ(samples_of<std::uint16_t>(image.value()),
              (std::vector<std::uint16_t>{0x0102, 0x0304, 0x0506, 0xfffe, 0, 0x8000}));
    // Plain PBM digits need no white space between them; 1 is black.
    auto bits = decode_bytes(decode_pnm, "P1 3 2 101\n0 1\n1", ".pbm");
    ASSERT_TRUE(bits.ok()) << one_line(bits.error());
    // One byte per pixel and inverted against the file: the digits 1 0 1 give 0, 255, 0, and the
    // second row 0 1 1, split over two lines, gives 255, 0, 0.
    EXPECT_EQ(samples_of<std::uint8_t>(bits.value()),
              (std::vector<std::uint8_t>{0, 255, 0, 255, 0, 0}));
}

TEST(FarbfeldDecoder, SamplesAreTheFilesSixteenBitValues) {
    // The header is the 8-byte magic followed by width 1 and height 1 as big-endian 32-bit
    // numbers, 16 bytes in all. The lengths are given because of the zero bytes. One RGBA pixel of
    // four 16-bit samples follows.
    const std::string file = std::string("farbfeld\0\0\0\x01\0\0\0\x01", 16) +
                             std::string("\x12\x34\xab\xcd\x00\x01\xff\xff", 8);
    auto image = decode_bytes(decode_farbfeld, file, ".ff");
    ASSERT_TRUE(image.ok()) << one_line(image.error());
    EXPECT_EQ(samples_of<std::uint16_t>(image.value()),
              (std::vector<std::uint16_t>{0x1234, 0xabcd, 0x0001, 0xffff}));
}

TEST(HdrDecoder, RgbeBecomesExactFloats) {
    // Each pixel is three mantissas and a shared exponent, worth mantissa * 2^(exponent - 136).
    // Exponent 0x80 turns 0x80 and 0x40 into 128/256 = 0.5 and 64/256 = 0.25, while 0x88 leaves
    // 255, 1 and 128 as they are. Exponent 0 means black whatever the mantissas 1, 2, 3 say. The
    // file also shows that "#?RGBE" is accepted as a signature.
    const std::string file = std::string("#?RGBE\n\n-Y 1 -X 3\n") + std::string(
                                                                        "\x80\x40\x00\x80"
                                                                        "\x01\x02\x03\x00"
                                                                        "\xff\x01\x80\x88",
                                                                        12);
    auto image = decode_bytes(decode_hdr, file, ".hdr");
    ASSERT_TRUE(image.ok()) << one_line(image.error());
    // -X: the stored pixels run right to left.
    EXPECT_EQ(samples_of<float>(image.value()),
              (std::vector<float>{255.0f, 1.0f, 128.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0.25f, 0.0f}));
}

// A file's one-line chain from load_image, after "Failed to open image '{path}': ".
struct BadFile {
    // The extension counts, since it selects the decoder whose complaint is expected.
    std::string name;
    std::string bytes;
    // Left empty in huge_files, where all rows share one message that the test spells out itself.
    std::string chain;
};

// The description appears twice because the error and its cause carry the same text, as in "Format
// error decoding Pnm: invalid maxval 0: invalid maxval 0".
std::string format_error_text(const std::string& format, const std::string& d) {
    return "Format error decoding " + format + ": " + d + ": " + d;
}

// Expects a value below 65536; higher bits are lost in the cast. The casts are required, as braces
// do not allow narrowing to char.
std::string le16(unsigned v) {
    return {static_cast<char>(v & 255), static_cast<char>(v >> 8)};
}
// Low half first, so 0x00ff0000 becomes the bytes 00 00 ff 00.
std::string le32(std::uint32_t v) {
    return le16(v & 0xffff) + le16(v >> 16);
}
// High byte first, for the farbfeld header; the other binary headers built here are little-endian.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// Builds the 18-byte header without an image ID. The fields must stay in file order: ID length,
// map type, image type, map start, length and entry bits, the two origins, the size, the pixel
// bits and the descriptor. Descriptor 0x20 puts the first row at the top. Colour map and pixels
// are appended by the caller, as in the index.tga row with two 3-byte entries and then index 5.
std::string tga_header(unsigned type, unsigned w, unsigned h, unsigned bits, unsigned map = 0,
                       unsigned map_length = 0, unsigned map_bits = 0) {
    return std::string{0, static_cast<char>(map), static_cast<char>(type)} + le16(0) +
           le16(map_length) + static_cast<char>(map_bits) + le16(0) + le16(0) + le16(w) + le16(h) +
           static_cast<char>(bits) + static_cast<char>(0x20);
}

// Builds the 14-byte file header and the bitmap header. A negative height, which marks a top-down
// bitmap, passes through the unsigned cast as its two's complement bits.
std::string bmp_file(std::int32_t w, std::int32_t h, unsigned bits, unsigned compression,
                     const std::string& after = "", std::uint32_t header_size = 40) {
    // The named fields take 20 bytes and the zeros another 20, which makes the standard 40.
    std::string dib = le32(header_size) + le32(static_cast<std::uint32_t>(w)) +
                      le32(static_cast<std::uint32_t>(h)) + le16(1) + le16(bits) +
                      le32(compression) + std::string(20, '\0');
    // Pads a longer header up to its declared size but does not shorten a smaller one: with 20,
    // only the size field is wrong and the 40 bytes stay.
    dib.resize(std::max<std::size_t>(dib.size(), header_size), '\0');
    dib += after;
    // The pixel offset counts all that was put in dib, so bit masks passed in `after` lie before
    // it: three masks give 14 + 40 + 12 = 66. The file size field is left 0, and the expected
    // errors below show that the decoder does not complain about that.
    return "BM" + le32(0) + le32(0) + le32(14 + static_cast<std::uint32_t>(dib.size())) + dib;
}

// The 40-byte bitmap header as it stands inside an icon, without the "BM" file header. The height
// covers the colour rows and the AND mask together, so a 1 x 1 icon is written as dib(1, 2, bits).
std::string dib(std::int32_t w, std::int32_t h, unsigned bits) {
    return le32(40) + le32(static_cast<std::uint32_t>(w)) + le32(static_cast<std::uint32_t>(h)) +
           le16(1) + le16(bits) + std::string(24, '\0');
}

// A 6-byte header and one 16-byte directory entry, hence the default offset of 22. The entry
// states 1 x 1 at 32 bits whatever the image says, so in the huge.ico row only the bitmap's own
// header holds the large size.
std::string ico_with(const std::string& entry, unsigned count = 1, std::uint32_t offset = 22) {
    return le16(0) + le16(1) + le16(count) + std::string{1, 1, 0, 0} + le16(1) + le16(32) +
           le32(static_cast<std::uint32_t>(entry.size())) + le32(offset) + entry;
}

// The magic plus a 124-byte header, 128 bytes in all, with the height before the width. The code
// must have exactly four characters or all fields after it shift. `size` changes only the declared
// size, not the number of bytes written.
std::string dds_file(std::uint32_t w, std::uint32_t h, std::uint32_t pf_flags,
                     const std::string& fourcc, std::uint32_t size = 124) {
    std::string head = "DDS " + le32(size) + le32(0x1007) + le32(h) + le32(w) +
                       std::string(4 * 3 + 44, '\0') + le32(32) + le32(pf_flags) + fourcc +
                       le32(32) + le32(0xff0000) + le32(0xff00) + le32(0xff) + le32(0xff000000u) +
                       std::string(20, '\0');
    return head;
}

// Shared by the direct test and the one through the tool. The second writes all files into one
// directory before it runs any, so the names must be unique here, in huge_files and among its
// "half-" copies, or a later file replaces an earlier one.
std::vector<BadFile> malformed_files() {
    // Padding that gets a file past any check on its length, so that the bad signature or type is
    // what the decoder reports.
    const std::string many(64, '\0');
    // The data rows fall just short or just over. short2.ff needs 2 * 1 * 8 = 16 bytes and has 15;
    // blocks.dds needs two 16-byte blocks and has 20 bytes. In rle.tga 0x83 asks for a run of four
    // 3-byte pixels, but two bytes follow. In run.hdr 0x89 is a run of 137 - 128 = 9 in a row of
    // 8. Some literals are split, as in "\x83" "ab", because a hex escape would swallow the
    // letters after it.
    return {
        {"magic.pgm", "P9\n1 1\n",
         format_error_text("Pnm", "not a Netpbm file (bad magic number)")},
        {"maxval0.pgm", "P5 2 2 0\n", format_error_text("Pnm", "invalid maxval 0")},
        {"maxval.ppm", "P6 2 2 70000\n", format_error_text("Pnm", "invalid maxval 70000")},
        {"zero.ppm", "P6 0 2 255\n",
         format_error_text("Pnm", "width and height must be at least 1")},
        {"sample.pgm", "P2 2 1 10\n5 11\n",
         format_error_text("Pnm", "sample value 11 exceeds maxval 10")},
        {"rawsample.pgm", "P5 1 1 10\n\x0b",
         format_error_text("Pnm", "sample value 11 exceeds maxval 10")},
        {"letters.pgm", "P2 2 x\n", format_error_text("Pnm", "expected a number for height")},
        {"pbm.pbm", "P1 2 1\n0 2\n",
         format_error_text("Pnm", "invalid character in plain PBM pixel data")},
        {"depth.pam", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\nabc",
         format_error_text("Pnm", "depth 3 does not match tuple type GRAYSCALE")},
        {"cmyk.pam", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\nabcd",
         "The decoder for Pnm does not support the format features tuple type CMYK"},
        {"nodepth.pam", "P7\nWIDTH 1\nHEIGHT 1\nMAXVAL 255\nENDHDR\na",
         format_error_text("Pnm", "header line DEPTH is missing")},
        {"truncated.ppm", "P6 2 2 255\nabcdefghij",
         format_error_text("Pnm", "unexpected end of file in pixel data")},
        {"magic.ff", std::string("farbfelt") + many,
         format_error_text("Farbfeld", "missing the \"farbfeld\" magic value")},
        {"short.ff", std::string("farbfeld\0\0\0", 11),
         format_error_text("Farbfeld", "unexpected end of file in header")},
        {"short2.ff", std::string("farbfeld") + be32(2) + be32(1) + std::string(15, 'x'),
         format_error_text("Farbfeld", "unexpected end of file in pixel data")},
        {"empty.tga", tga_header(0, 1, 1, 24),
         format_error_text("Tga", "the file holds no image data")},
        {"huffman.tga", tga_header(32, 1, 1, 8),
         "The decoder for Tga does not support the format features Huffman-compressed images"},
        {"bits.tga", tga_header(2, 1, 1, 8),
         "The decoder for Tga does not support the format features 8-bit true-colour pixels"},
        {"type.tga", tga_header(7, 1, 1, 8), format_error_text("Tga", "unknown image type 7")},
        {"index.tga", tga_header(1, 1, 1, 8, 1, 2, 24) + "abcdef" + "\x05",
         format_error_text("Tga", "colour map index 5 out of range")},
        {"nomap.tga", tga_header(1, 1, 1, 8),
         format_error_text("Tga", "colour-mapped image without a colour map")},
        {"rle.tga",
         tga_header(10, 4, 1, 24) + "\x83"
                                    "ab",
         format_error_text("Tga", "unexpected end of file in pixel data")},
        {"sig.bmp", "BX" + std::string(60, '\0'),
         format_error_text("Bmp", "missing the \"BM\" signature")},
        {"jpeg.bmp", bmp_file(1, 1, 24, 4),
         "The decoder for Bmp does not support the format features JPEG compression"},
        {"png.bmp", bmp_file(1, 1, 24, 5),
         "The decoder for Bmp does not support the format features PNG compression"},
        {"bits.bmp", bmp_file(1, 1, 7, 0), format_error_text("Bmp", "invalid bits per pixel 7")},
        {"header.bmp", bmp_file(1, 1, 24, 0, "", 20),
         format_error_text("Bmp", "invalid bitmap header size 20")},
        {"mask.bmp", bmp_file(1, 1, 32, 3, le32(0xf0f0) + le32(0xff0000) + le32(0xff)),
         format_error_text("Bmp", "bit field masks must be contiguous")},
        {"rletop.bmp", bmp_file(1, -1, 8, 1),
         format_error_text("Bmp", "a run-length encoded bitmap cannot be top-down")},
        {"rlebits.bmp", bmp_file(1, 1, 24, 1),
         format_error_text("Bmp", "compression does not match 24 bits per pixel")},
        {"width.bmp", bmp_file(0, 1, 24, 0), format_error_text("Bmp", "width must be at least 1")},
        {"rows.bmp", bmp_file(2, 2, 24, 0, std::string(12, 'x')),
         format_error_text("Bmp", "unexpected end of file in pixel data")},
        {"sig.hdr", "P6\n\n-Y 1 +X 1\n",
         format_error_text("Hdr", "missing the \"#?RADIANCE\" signature")},
        {"xyze.hdr", "#?RADIANCE\nFORMAT=32-bit_rle_xyze\n\n-Y 1 +X 1\nabcd",
         "The decoder for Hdr does not support the format features XYZE colour"},
        {"columns.hdr", "#?RADIANCE\n\n+X 1 -Y 1\nabcd",
         "The decoder for Hdr does not support the format features column-ordered pixels"},
        {"resolution.hdr", "#?RADIANCE\n\n-Y one +X 1\nabcd",
         format_error_text("Hdr", "invalid resolution line '-Y one +X 1'")},
        {"run.hdr", "#?RADIANCE\n\n-Y 1 +X 8\n" + std::string("\x02\x02\x00\x08\x89\x01", 6),
         format_error_text("Hdr", "run-length data overruns the scanline")},
        {"length.hdr", "#?RADIANCE\n\n-Y 1 +X 8\n" + std::string("\x02\x02\x00\x09", 4),
         format_error_text("Hdr", "scanline length does not match the width")},
        {"oldrun.hdr", "#?RADIANCE\n\n-Y 1 +X 2\n\x01\x01\x01\x01\x01\x01\x01\x01",
         format_error_text("Hdr", "a run without a pixel before it")},
        {"type.ico", le16(0) + le16(3) + le16(1) + many,
         format_error_text("Ico", "not an icon file (bad header)")},
        {"empty.ico", le16(0) + le16(1) + le16(0),
         format_error_text("Ico", "the icon directory is empty")},
        {"offset.ico", ico_with(dib(1, 2, 32), 1, 10),
         format_error_text("Ico", "image offset 10 lies inside the directory")},
        {"rle.ico",
         ico_with(le32(40) + le32(1) + le32(2) + le16(1) + le16(8) + le32(1) +
                  std::string(20, '\0')),
         format_error_text("Ico", "run-length encoded icon bitmap")},
        {"mask.ico", ico_with(dib(1, 2, 24) + "abc" + std::string(1, '\0') + "\x01"),
         format_error_text("Ico", "unexpected end of file in AND mask")},
        {"sig.dds", "DDX " + std::string(124, '\0'),
         format_error_text("Dds", "missing the \"DDS \" signature")},
        {"size.dds", dds_file(1, 1, 4, "DXT1", 100),
         format_error_text("Dds", "invalid header size")},
        {"ati2.dds", dds_file(1, 1, 4, "ATI2"),
         "The decoder for Dds does not support the format features four-character code ATI2"},
        {"dxt2.dds", dds_file(1, 1, 4, "DXT2"),
         "The decoder for Dds does not support the format features four-character code DXT2"},
        {"dxgi.dds", dds_file(1, 1, 4, "DX10") + le32(2) + std::string(16, '\0'),
         "The decoder for Dds does not support the format features DXGI format 2"},
        {"blocks.dds", dds_file(8, 4, 4, "DXT5") + std::string(20, 'x'),
         format_error_text("Dds", "unexpected end of file in block data")},
    };
}

// Compares the complete message, so rewording a decoder's error means changing its row as well.
TEST(OwnDecoders, MalformedFilesAreDecoderErrors) {
    TempDir dir;
    for (const BadFile& f : malformed_files()) {
        const std::string path = (dir.path / f.name).string();
        write_file(path, f.bytes);
        EXPECT_EQ(load_error(path), "Failed to open image '" + path + "': " + f.chain) << f.name;
    }
}

// Mostly bare headers with no pixel data, so a decoder that tested the size too late would report
// a missing end of file or try the allocation. huge.ff is a single row above the limit: 8193 rows
// of 8192 * 8 bytes against 8192 rows, which is 512 MiB. huge.bmp has a negative height, so the
// check has to use its magnitude. huge.ico states 200000 rows because the mask counts in.
std::vector<BadFile> huge_files() {
    return {
        {"huge.ppm", "P6 100000 100000 255\n", ""},
        {"huge.pam", "P7\nWIDTH 100000\nHEIGHT 100000\nDEPTH 4\nMAXVAL 65535\nENDHDR\n", ""},
        {"huge.ff", "farbfeld" + be32(8192) + be32(8193), ""},
        {"huge.tga", tga_header(2, 65535, 65535, 24), ""},
        {"huge.bmp", bmp_file(100000, -100000, 24, 0), ""},
        {"huge.hdr", "#?RADIANCE\n\n-Y 100000 +X 100000\n", ""},
        {"huge.ico", ico_with(dib(100000, 200000, 32)), ""},
        {"huge.dds", dds_file(100000, 100000, 4, "DXT1"), ""},
    };
}

// The refusal carries no format name, so one text fits all decoders.
TEST(OwnDecoders, HugeDimensionsAreRefusedBeforeAllocating) {
    TempDir dir;
    for (const BadFile& f : huge_files()) {
        const std::string path = (dir.path / f.name).string();
        write_file(path, f.bytes);
        EXPECT_EQ(load_error(path), "Failed to open image '" + path + "': Memory limit exceeded")
            << f.name;
    }
    // Exactly the allowance (8192 x 8192 x 8 bytes) passes the size test; the data then runs out.
    const std::string exact = (dir.path / "exact.ff").string();
    write_file(exact, "farbfeld" + be32(8192) + be32(8192));
    EXPECT_EQ(load_error(exact),
              "Failed to open image '" + exact +
                  "': " + format_error_text("Farbfeld", "unexpected end of file in pixel data"));
}

// Sends the same bad files through the tool as a separate run each. A file that cannot be opened
// as an image is reported on the error stream and still ends with exit status 0.
TEST(OwnDecoders, BadFilesThroughTheToolAreStageTwoLines) {
    ToolScene scene;
    std::vector<std::string> paths;
    // Writes the file and remembers its path; the runs come later, so the files must stay in place
    // until the last loop is done.
    auto add = [&](const std::string& name, const std::string& bytes) {
        const std::string path = (scene.dir.path / name).string();
        write_file(path, bytes);
        paths.push_back(path);
    };
    for (const BadFile& f : malformed_files()) add(f.name, f.bytes);
    for (const BadFile& f : huge_files()) add(f.name, f.bytes);
    // One good fixture for each hand-written decoder, cut in half. A fixture chosen here must fail
    // at that length.
    for (const char* name : {"pnm/raw.ppm", "farbfeld/picture.ff", "tga/rle32.tga", "bmp/rle4.bmp",
                             "hdr/rle.hdr", "ico/png_entry.ico", "dds/dxt5.dds"}) {
        const std::string whole = read_file(fixture(name));
        // The prefix goes in front so that the extension, and with it the decoder, stays the same.
        add(std::string("half-") + std::filesystem::path(name).filename().string(),
            whole.substr(0, whole.size() / 2));
    }
    for (const std::string& path : paths) {
        const RunResult r = scene.run_effects_off(path);
        EXPECT_EQ(r.signal, 0) << path;
        EXPECT_EQ(r.exit_code, 0) << path;
        // The expected text comes from loading the same file in this process, so the check is that
        // the tool adds just its own prefix and a newline. The wording of the error itself is
        // pinned by the two tests above.
        EXPECT_EQ(r.err, "Error processing '" + path + "': " + load_error(path) + "\n");
    }
    // Checked once after all the runs, so a failure does not tell which path caused it; the
    // matching test for the library decoders checks after each run.
    EXPECT_FALSE(std::filesystem::exists(scene.bin / "received.png"));
}

// Bytes past the first frame are never read: the animated GIF decodes once its first frame
// is complete, and not before.
TEST(LibraryDecoders, GifNeedsOnlyItsFirstFrame) {
    TempDir dir;
    const std::string whole = read_file(fixture("gif/interlaced_offset.gif"));
    const std::string path = (dir.path / "cut.gif").string();
    // Zero stands for "no length has decoded yet", and the loop ends as soon as it changes. The
    // bound includes the full size, so a fixture that needs its last byte is found too and then
    // fails the check on the remaining bytes.
    std::size_t first_success = 0;
    for (std::size_t n = 0; n <= whole.size() && first_success == 0; ++n) {
        write_file(path, whole.substr(0, n));
        if (load_image(path).ok()) first_success = n;
    }
    ASSERT_GT(first_success, 0u);
    // More than 20 bytes must be left over, enough to show that the decoder stopped well before
    // the end and did not merely do without the trailer. The subtraction is unsigned, so the
    // fixture has to be longer than 20 bytes.
    EXPECT_LT(first_success, whole.size() - 20);
    write_file(path, whole.substr(0, first_success));
    auto image = load_image(path);
    ASSERT_TRUE(image.ok());
    // Success alone would not do: the shortest prefix that decodes must already give all the
    // pixels of the first frame.
    EXPECT_EQ(pixel_bytes(image.value()), read_file(fixture("gif/interlaced_offset.gif.rgba")));
}

TEST(LibraryDecoders, FloatSamplesArriveUnchanged) {
    // The float TIFF holds red = ((19x + 7) mod 256) / 200 on row 0, unclamped above 1.
    auto tiff = decode_file(decode_tiff, fixture("tiff/rgba32f.tif").string());
    ASSERT_TRUE(tiff.ok()) << one_line(tiff.error());
    const std::vector<float> t = samples_of<float>(tiff.value());
    // Row 0 is 13 pixels wide with four samples each, so red sits at x * 4. It runs from 7/200 =
    // 0.035 to 235/200 = 1.175, and the remainder by 256 does not come into play within these
    // columns.
    for (std::uint32_t x = 0; x < 13; ++x) {
        EXPECT_EQ(t[x * 4], static_cast<float>(((x * 19 + 7) % 256) / 200.0)) << x;
    }
    EXPECT_GT(t[12 * 4], 1.0f);  // (19 * 12 + 7) / 200

    // Tiles and ZIP compression give the very samples of the uncompressed scanline file.
    auto lines = decode_file(decode_openexr, fixture("openexr/rgba_half.exr").string());
    auto tiles = decode_file(decode_openexr, fixture("openexr/rgba_half_tiled_zip.exr").string());
    ASSERT_TRUE(lines.ok()) << one_line(lines.error());
    ASSERT_TRUE(tiles.ok()) << one_line(tiles.error());
    // Four floats per pixel, so l[0] is red and l[1] green of the first pixel.
    const std::vector<float> l = samples_of<float>(lines.value());
    // Exact equality is right here, as ZIP loses nothing and tiles only change the order of
    // storage. A misplaced tile would show up as a difference.
    EXPECT_EQ(l, samples_of<float>(tiles.value()));
    // Half samples widen exactly: green is round_to_half(((37y + 3) mod 256) / 255).
    EXPECT_EQ(l[1], 1542.0f / 131072.0f);  // the half nearest to 3 / 255
    EXPECT_LT(l[0], 0.0f);                 // 7 / 128 - 0.2 stays negative

    // Y alone becomes grey.
    auto grey = decode_file(decode_openexr, fixture("openexr/luminance.exr").string());
    ASSERT_TRUE(grey.ok()) << one_line(grey.error());
    const std::vector<float> g = samples_of<float>(grey.value());
    // Steps by pixel through three samples each, which relies on the Rgb32F layout that
    // DeliveredLayouts pins for this file.
    for (std::size_t i = 0; i < g.size(); i += 3) {
        EXPECT_EQ(g[i], g[i + 1]);
        EXPECT_EQ(g[i], g[i + 2]);
    }
}

TEST(LibraryDecoders, SixteenBitSamplesArriveUnchanged) {
    // The big-endian, LZW-compressed grey file holds (v * 257 + i) mod 65536 at pixel i.
    auto image = decode_file(decode_tiff, fixture("tiff/grey16_lzw_be.tif").string());
    ASSERT_TRUE(image.ok()) << one_line(image.error());
    // The image holds raw bytes, two per sample. Copying them into a vector of 16-bit numbers
    // avoids reading the byte buffer through a pointer of another type.
    std::vector<std::uint16_t> samples(image.value().data.size / 2);
    std::memcpy(samples.data(), image.value().data.data(), image.value().data.size);
    for (std::uint32_t i = 0; i < samples.size(); ++i) {
        const std::uint32_t x = i % 13, y = i / 13;
        // Recomputes the picture for a width of 13. Pixel 1 has v = 26 * 2 + 3 = 55 and so expects
        // 55 * 257 + 1 = 14136, or 0x3738. Adding i makes the two bytes differ, so swapped bytes
        // or a trip through 8 bits are noticed; pixel 0, 0x1111, would hide a swap.
        const std::uint32_t v = (((x * 19 + 7) % 256) * 2 + (y * 37 + 3) % 256) % 256;
        EXPECT_EQ(samples[i], (v * 257 + i) % 65536) << i;
    }
}

// The same limit and the same text as for the hand-written decoders, which means the size from the
// header must be checked before the library gets to produce pixels.
TEST(LibraryDecoders, HugeHeadersAreRefusedBeforeAllocation) {
    for (const char* name : {"jpeg/huge.jpg", "gif/huge.gif", "webp/huge.webp", "tiff/huge.tif",
                             "openexr/huge.exr", "qoi/huge.qoi"}) {
        const std::string path = fixture(name).string();
        EXPECT_EQ(load_error(path), "Failed to open image '" + path + "': Memory limit exceeded");
    }
}

TEST(LibraryDecoders, UnsupportedVariantsSayWhat) {
    struct Case {
        const char* path;
        // Only the beginning of what follows the path. The test compares with starts_with, so a
        // cause added after it does not matter, but the listed sample counts and bit depths must
        // match.
        const char* message;  // after "Failed to open image '...': "
    };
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
    // Keeps the subtraction below from wrapping round on an empty or one-character rest, since
    // sizes are unsigned. ASSERT leaves only this helper, so the calling test goes on with its
    // next case.
    ASSERT_GE(rest.size(), 3u) << chain;
    // Splits by length and not at the first ": ", which the description may contain itself. For
    // "bad: bad", 8 characters, half is 3 and the second copy starts at 5. With an odd length the
    // second part is one character longer, so the comparison fails as it should.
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
    // Plain words carry no signature of any format, and the length rules out that the file is
    // refused merely for being too short to hold a header.
    const std::string garbage =
        "this is not an image at all, just some words" + std::string(300, 'x');
    std::string bad_qoi = read_file(fixture("qoi/rgb.qoi"));
    // Byte 12 follows the 4-byte magic, the width and the height. QOI permits 3 or 4 there.
    bad_qoi[12] = 5;  // channel count
    std::string no_end_qoi = read_file(fixture("qoi/rgba.qoi"));
    // A QOI file ends in seven zero bytes and a 1. The pixels before it are intact, so this
    // demands that the marker itself is checked.
    no_end_qoi.back() = 2;  // end marker
    std::string bad_jpeg = read_file(fixture("jpeg/baseline.jpg"));
    // libjpeg by default only warns about data that ends early and fills in the rest of the
    // picture, so the decoder has to turn that into an error.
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
        // The counter gives each case its own file, as several share an extension.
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
        // A fixture added here must still fail at two thirds of its length. A GIF whose first
        // frame is complete by then would decode, as GifNeedsOnlyItsFirstFrame shows.
        const std::string whole = read_file(fixture(name));
        // Two kinds of damage: an end that is missing, and two extra bytes in front that shift the
        // signature and all offsets while the data stays complete.
        for (const std::string& bytes :
             {whole.substr(0, whole.size() * 2 / 3), "\x01\x02" + whole}) {
            const std::string path = (scene.dir.path / ("broken" + extension_of(name))).string();
            write_file(path, bytes);
            const RunResult r = scene.run_effects_off(path);
            EXPECT_EQ(r.signal, 0) << name;
            EXPECT_EQ(r.exit_code, 0) << name;
            // Only the beginning is compared, because the rest differs by format and by damage.
            EXPECT_TRUE(r.err.starts_with("Error processing '" + path +
                                          "': Failed to open image '" + path + "': "))
                << name << ": " << r.err;
            EXPECT_FALSE(std::filesystem::exists(scene.bin / "received.png")) << name;
        }
    }
    // Here the whole line is fixed, down to the newline, since the size refusal has one wording
    // for all formats.
    const std::string huge = fixture("tiff/huge.tif").string();
    EXPECT_EQ(scene.run_effects_off(huge).err, "Error processing '" + huge +
                                                   "': Failed to open image '" + huge +
                                                   "': Memory limit exceeded\n");
}

}  // namespace
}  // namespace morvex
