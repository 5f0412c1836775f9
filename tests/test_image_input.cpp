/*
 * Tests the way from an image path to 8-bit RGBA pixels: picking a format by file extension,
 * converting sample layouts, capping the decoded size, peeking into a file that is then read, and
 * decoding PNG. The lower steps are called directly on small hand-made inputs, while the load
 * tests run on temporary files and fixtures and compare error chains or raw pixel bytes. Small
 * helpers build a decoded buffer, copy pixels out for comparison, drain a file and forge a PNG
 * header. Tests that write files create their own temporary directory, so no state passes between
 * them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "front_end/decoders/decoder_table.hpp"
#include "front_end/decoders/image_file.hpp"
#include "front_end/decoders/image_input.hpp"
#include "test_support.hpp"

namespace morvex {
namespace {

using testing::fixture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(ImageExtension, TakenFromTheLastName) {
    struct Case {
        const char* path;
        const char* extension;  // nullptr: none
    };
    // The last name is found after trailing slashes and "/." parts are dropped, so "shot.png/./"
    // still gives "png", whereas "x.png/.." ends in ".." and gives none. A name whose only dot
    // leads it has no extension, but in "..png" the last dot is the second character, which leaves
    // "png". A final dot with nothing after it counts as no extension, not as an empty one. Case
    // is kept here, because folding belongs to the format lookup.
    const Case cases[] = {
        {"shot.png", "png"},       {"SHOT.PNG", "PNG"},
        {"dir.d/shot.Png", "Png"}, {"archive.tar.gz", "gz"},
        {"shot.png2", "png2"},     {"shot", nullptr},
        {".png", nullptr},         {"shot.", nullptr},
        {"..png", "png"},          {"dir/shot.png/", "png"},
        {"dir/shot.png//", "png"}, {"shot.png/.", "png"},
        {"shot.png/./", "png"},    {"x.png/..", nullptr},
        {"..", nullptr},           {"/", nullptr},
        {"///", nullptr},          {"", nullptr},
        {"dir.png/shot", nullptr}, {"a.b.c.jpeg", "jpeg"},
        {"./shot.qoi", "qoi"},
    };
    for (const Case& c : cases) {
        const auto got = image_extension(c.path);
        if (c.extension == nullptr) {
            // gtest evaluates the streamed operands only when the expectation fails, so *got is
            // read only if there is a value.
            EXPECT_FALSE(got.has_value()) << c.path << " gave " << *got;
        } else {
            // ASSERT rather than EXPECT, since the next line dereferences the optional.
            ASSERT_TRUE(got.has_value()) << c.path;
            EXPECT_EQ(*got, c.extension) << c.path;
        }
    }
}

TEST(ImageExtension, FormatLookupIgnoresAsciiCaseOnly) {
    EXPECT_EQ(format_for_extension("PNG"), ImageFormat::Png);
    EXPECT_EQ(format_for_extension("Png"), ImageFormat::Png);
    EXPECT_EQ(format_for_extension("apng"), ImageFormat::Png);
    EXPECT_EQ(format_for_extension("JPEG"), ImageFormat::Jpeg);
    EXPECT_EQ(format_for_extension("jfif"), ImageFormat::Jpeg);
    EXPECT_EQ(format_for_extension("pam"), ImageFormat::Pnm);
    EXPECT_EQ(format_for_extension("EXR"), ImageFormat::OpenExr);
    EXPECT_EQ(format_for_extension("ff"), ImageFormat::Farbfeld);
    EXPECT_EQ(format_for_extension("AVIF"), ImageFormat::Avif);
    // Near misses guard against prefix matching in either direction: "png2" is longer than a known
    // name and "pn" is shorter. The non-ASCII case must not fold to a plain letter, and an empty
    // string matches nothing.
    EXPECT_FALSE(format_for_extension("png2"));
    EXPECT_FALSE(format_for_extension("pn"));
    EXPECT_FALSE(format_for_extension("gz"));
    EXPECT_FALSE(format_for_extension("p\xC3\xB1g"));
    EXPECT_FALSE(format_for_extension(""));
}

// Wraps raw samples as decoder output. The caller's array must hold at least decoded_size(w, h,
// layout) bytes in the element type the layout implies, because the copy length comes from the
// layout and not from the array. Wider samples are copied in the machine's own byte order.
DecodedImage decoded(std::uint32_t w, std::uint32_t h, PixelLayout layout, const void* samples) {
    DecodedImage d{w, h, layout, uninitialised_bytes(decoded_size(w, h, layout))};
    std::memcpy(d.data.data(), samples, d.data.size);
    return d;
}

// Copies the pixels into a vector, so the result outlives a temporary image and gtest can compare
// and print it.
std::vector<std::uint8_t> bytes_of(const Rgba8Image& image) {
    return {image.pixels.data(), image.pixels.data() + image.pixels.size};
}

TEST(LayoutConversion, EightBitLayouts) {
    const std::uint8_t grey[] = {200, 0};
    EXPECT_EQ(bytes_of(to_rgba8(decoded(2, 1, PixelLayout::L8, grey))),
              (std::vector<std::uint8_t>{200, 200, 200, 255, 0, 0, 0, 255}));
    const std::uint8_t grey_alpha[] = {7, 9};
    EXPECT_EQ(bytes_of(to_rgba8(decoded(1, 1, PixelLayout::La8, grey_alpha))),
              (std::vector<std::uint8_t>{7, 7, 7, 9}));
    const std::uint8_t rgb[] = {1, 2, 3};
    EXPECT_EQ(bytes_of(to_rgba8(decoded(1, 1, PixelLayout::Rgb8, rgb))),
              (std::vector<std::uint8_t>{1, 2, 3, 255}));
}

TEST(LayoutConversion, RgbaBufferIsTakenOverWithoutCopy) {
    const std::uint8_t rgba[] = {1, 2, 3, 4, 5, 6, 7, 8};
    DecodedImage d = decoded(2, 1, PixelLayout::Rgba8, rgba);
    // The address has to be noted before the move. Finding the same address in the result shows
    // that the samples changed owner instead of being copied.
    const std::uint8_t* buffer = d.data.data();
    Rgba8Image image = to_rgba8(std::move(d));
    EXPECT_EQ(image.pixels.data(), buffer);
    EXPECT_EQ(bytes_of(image), (std::vector<std::uint8_t>(rgba, rgba + 8)));
}

TEST(LayoutConversion, SixteenBitRoundsToNearest) {
    // Scaling from 65535 to 255 divides by 257. The halfway point lies between 128 and 129: 128 /
    // 257 is about 0.498 and gives 0, 129 / 257 is about 0.502 and gives 1. Taking the high byte
    // alone would turn 129 into 0.
    const std::uint16_t rgba[] = {65535, 32896, 128, 129};
    EXPECT_EQ(bytes_of(to_rgba8(decoded(1, 1, PixelLayout::Rgba16, rgba))),
              (std::vector<std::uint8_t>{255, 128, 0, 1}));
    // Probes both ends of the range: 65406 / 257 is about 254.498 and gives 254, while 65407 / 257
    // is about 254.502 and gives 255.
    const std::uint16_t grey[] = {0, 128, 129, 65406, 65407, 65535};
    const Rgba8Image g = to_rgba8(decoded(6, 1, PixelLayout::L16, grey));
    const std::uint8_t expected[] = {0, 0, 1, 254, 255, 255};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(g.pixels.data()[i * 4], expected[i]) << grey[i];
        EXPECT_EQ(g.pixels.data()[i * 4 + 3], 255);
    }
    const std::uint16_t grey_alpha[] = {257, 514};
    EXPECT_EQ(bytes_of(to_rgba8(decoded(1, 1, PixelLayout::La16, grey_alpha))),
              (std::vector<std::uint8_t>{1, 1, 1, 2}));
    const std::uint16_t rgb[] = {65535, 0, 32767};
    EXPECT_EQ(bytes_of(to_rgba8(decoded(1, 1, PixelLayout::Rgb16, rgb))),
              (std::vector<std::uint8_t>{255, 0, 127, 255}));
}

TEST(LayoutConversion, FloatClampsScalesAndRoundsHalfAway) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Values outside 0 to 1 are clamped, and NaN is expected to come out as 255, not 0. A clamp
    // rewritten with its comparisons the other way round could silently change that, since
    // comparisons with NaN are false.
    const float rgb[] = {1.5f, -0.25f, nan};
    EXPECT_EQ(bytes_of(to_rgba8(decoded(1, 1, PixelLayout::Rgb32F, rgb))),
              (std::vector<std::uint8_t>{255, 0, 255, 255}));
    // Worked values: 0.5 * 255 = 127.5 rounds away from zero to 128, 0.002 * 255 = 0.51 gives 1,
    // 0.001 * 255 = 0.255 gives 0, and 0.25 * 255 = 63.75 gives 64. Alpha is clamped like the
    // colours, as the -inf in the first pixel shows.
    const float rgba[] = {0.5f, 0.002f, 0.001f, -inf, 1.0f, -0.0f, inf, 0.25f};
    EXPECT_EQ(bytes_of(to_rgba8(decoded(2, 1, PixelLayout::Rgba32F, rgba))),
              (std::vector<std::uint8_t>{128, 1, 0, 0, 255, 0, 255, 64}));
}

TEST(DecodedSizeAllowance, EqualIsAcceptedAboveIsRefused) {
    // On success the value is what remains of the allowance. 16384 * 8192 * 4 bytes is 536870912,
    // which uses it up exactly and leaves 0; one more row adds 65536 bytes and is refused.
    auto exact = admit_decoded_size(16384, 8192, PixelLayout::Rgba8);
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact.value(), 0u);
    auto above = admit_decoded_size(16384, 8193, PixelLayout::Rgba8);
    ASSERT_FALSE(above.ok());
    EXPECT_EQ(one_line(above.error()), "Memory limit exceeded");
    // The limit counts bytes, not pixels: the same dimensions fit at one byte a pixel and fail at
    // two.
    EXPECT_TRUE(admit_decoded_size(536870912, 1, PixelLayout::L8).ok());
    EXPECT_FALSE(admit_decoded_size(536870912, 1, PixelLayout::La8).ok());
    // The largest dimensions at 16 bytes a pixel need more than 64 bits for the product, so the
    // size check has to refuse them without relying on a wrapped result.
    EXPECT_FALSE(admit_decoded_size(4294967295u, 4294967295u, PixelLayout::Rgba32F).ok());
    // 100 * 100 pixels at 12 bytes each take 120000 bytes.
    EXPECT_EQ(admit_decoded_size(100, 100, PixelLayout::Rgb32F).value(),
              kDecodedSizeAllowance - 120000);
}

// Reads `count` bytes with read_some, as a decoder does.
std::string read_exactly(ImageFile& file, std::size_t count) {
    std::string out(count, '\0');
    std::size_t used = 0;
    while (used < count) {
        auto n = read_some(file, reinterpret_cast<std::uint8_t*>(out.data()) + used, count - used);
        // One call may return fewer bytes than asked, hence the loop; an error or a count of 0
        // ends it.
        if (!n || n.value() == 0) break;
        used += n.value();
    }
    // Cuts off the unread tail, so an early end shows up as a shorter string and not as trailing
    // zero bytes.
    out.resize(used);
    return out;
}

// A peek anywhere in a file gives the bytes that the reads after it give again, from a regular
// file (whose size the peek may use) and from a pipe (which it may not): shorter than the
// buffer, across its end, and of the whole file and more.
TEST(ImageFile, PeekedBytesAreReadAgain) {
    struct Case {
        std::size_t size, skip, count;
    };
    // Sizes and counts cluster around 8192 to hit both sides of that boundary. Others cover an
    // empty file, a skip that leaves the peek starting mid-file, counts beyond the end, and a
    // count of 0.
    const Case cases[] = {
        {0, 0, 41},        {3, 0, 41},          {3, 1, 1},           {8192, 0, 8193},
        {8193, 0, 8192},   {9000, 8000, 500},   {9000, 8191, 2},     {70000, 5, 8192},
        {70000, 0, 70001}, {70000, 100, 70000}, {70000, 3, 1 << 20}, {200000, 0, 100000},
        {200000, 10, 0},
    };
    TempDir dir;
    for (const bool pipe : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE((pipe ? "pipe, size " : "file, size ") + std::to_string(c.size) +
                         ", skip " + std::to_string(c.skip) + ", count " + std::to_string(c.count));
            std::string bytes(c.size, '\0');
            // The i / 251 term shifts the pattern as it goes on, so it does not simply repeat
            // every 256 bytes and data taken from a wrong offset is likely to differ.
            for (std::size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
            const std::string path = (dir.path / "peeked").string();
            // The path is reused by each case, and mkfifo fails if something already exists there.
            std::filesystem::remove(path);
            std::thread writer;
            if (pipe) {
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                // Opening a FIFO for writing blocks until a reader opens it, and a pipe holds only
                // a limited amount, so the writer needs its own thread. Its 3000-byte pieces do
                // not line up with 8192, which makes the reader cope with data arriving in parts.
                writer = std::thread([&] {
                    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
                    for (std::size_t at = 0; fd >= 0 && at < bytes.size(); at += 3000) {
                        const std::size_t n = std::min<std::size_t>(3000, bytes.size() - at);
                        if (::write(fd, bytes.data() + at, n) != static_cast<ssize_t>(n)) break;
                    }
                    if (fd >= 0) ::close(fd);
                });
            } else {
                write_file(path, bytes);
            }
            auto opened = open_image_file(path);
            ASSERT_TRUE(opened);
            ImageFile file = std::move(opened).value();
            EXPECT_EQ(read_exactly(file, c.skip), bytes.substr(0, c.skip));
            auto peeked = peek(file, c.count);
            ASSERT_TRUE(peeked);
            // substr stops at the end of the string, so a count past the end expects just the
            // bytes that are left.
            const std::string expected = bytes.substr(c.skip, c.count);
            EXPECT_EQ(std::string(peeked.value().begin(), peeked.value().end()), expected);
            // Asks for c.size bytes although c.skip are already consumed; the read then ends at
            // end of file. It must also come before the join, because a writer blocked on a full
            // pipe finishes only once the data is drained.
            EXPECT_EQ(read_exactly(file, c.size), bytes.substr(c.skip));
            if (writer.joinable()) writer.join();
        }
    }
}

using testing::load_error;

TEST(LoadImage, FailureChains) {
    TempDir dir;
    const std::string d = dir.path.string() + "/";
    for (const char* name : {"shot", ".png", "shot.", "archive.tar.gz", "photo.avif", "photo.AVIF",
                             "x.png", "quote\"back\\slash.a\tb"}) {
        // All of these names get the same content, which is no valid PNG, so differences between
        // the expected messages come from the names.
        write_file(d + name, "\xFF\xD8\xFF\xE0 not really a JPEG" + std::string(200, 'j'));
    }
    std::filesystem::create_directories(d + "folder.png");
    struct Case {
        std::string path;
        std::string chain;  // after "Failed to open image '{path}': "
    };
    // The order of checks shows here: "missing.xyz" reports the system error and not its unknown
    // extension. "photo.avif" has a recognized format that cannot be decoded, which is a different
    // message from an unrecognized extension. "x.png" is decoded as PNG because of its name and
    // fails on the signature. The error numbers are those of Linux.
    const Case cases[] = {
        {d + "missing.xyz", "No such file or directory (os error 2)"},
        {d + "shot", "The image format could not be determined"},
        {d + ".png", "The image format could not be determined"},
        {d + "shot.", "The image format could not be determined"},
        {d + "archive.tar.gz",
         "The file extension `.\"gz\"` was not recognized as an image format"},
        {d + "quote\"back\\slash.a\tb",
         "The file extension `.\"a\\tb\"` was not recognized as an image format"},
        {d + "photo.avif", "The image format Avif is not supported"},
        {d + "photo.AVIF", "The image format Avif is not supported"},
        {d + "x.png", "Format error decoding Png: invalid signature: invalid signature"},
        {d + "folder.png", "Is a directory (os error 21)"},
    };
    for (const Case& c : cases) {
        // The path appears unescaped in the message, even with quotes or a tab in it; only the
        // extension is escaped.
        EXPECT_EQ(load_error(c.path), "Failed to open image '" + c.path + "': " + c.chain);
    }
}

TEST(LoadImage, ExtensionEscapesQuotesBackslashesAndControls) {
    TempDir dir;
    // The extension is everything after the last dot, here a quote, a backslash, a newline and a
    // carriage return, and each must come out as a two-character escape.
    const std::string path = dir.path.string() + "/odd.\"\\\n\r";
    write_file(path, "x");
    EXPECT_EQ(load_error(path), "Failed to open image '" + path +
                                    "': The file extension `.\"\\\"\\\\\\n\\r\"` was not "
                                    "recognized as an image format");
}

// Every fixture decodes to the pixels an independent decoder computed (make_expected.py).
TEST(PngDecoder, ConformanceFixtures) {
    for (const char* name :
         {"basn0g01", "basn0g16", "basi0g04", "basn2c16", "basn3p02", "basn4a08", "basn4a16",
          "basn6a16", "basi6a08", "tbbn0g04", "tbwn0g16", "tbrn2c08", "tp1n3p08", "tbbn2c16"}) {
        auto image = load_image(fixture(std::string("png/") + name + ".png").string());
        ASSERT_TRUE(image.ok()) << name << ": " << one_line(image.error());
        EXPECT_EQ(image.value().width, 32u) << name;
        EXPECT_EQ(image.value().height, 32u) << name;
        const std::string expected = read_file(fixture(std::string("png/") + name + ".rgba"));
        EXPECT_EQ(testing::pixel_bytes(image.value()), expected) << name;
    }
}

TEST(PngDecoder, AnimatedPngGivesItsDefaultImage) {
    // Also takes the "apng" extension through the whole load, where it has to select the PNG
    // decoder.
    auto image = load_image(fixture("png/anim.apng").string());
    ASSERT_TRUE(image.ok()) << one_line(image.error());
    const std::string expected = read_file(fixture("png/anim.rgba"));
    EXPECT_EQ(testing::pixel_bytes(image.value()), expected);
}

TEST(PngDecoder, CorruptFilesAreFormatErrorsWithTheirDescriptionTwice) {
    for (const char* name : {"xcsn0g01", "xhdn0g08", "xs1n0g01", "xd0n2c08"}) {
        const std::string path = fixture(std::string("png/") + name + ".png").string();
        const std::string chain = load_error(path);
        const std::string prefix =
            "Failed to open image '" + path + "': Format error decoding Png: ";
        ASSERT_TRUE(chain.starts_with(prefix)) << chain;
        const std::string rest = chain.substr(prefix.size());
        // The remainder should read "X: X", so its length is twice that of X plus 2 for the
        // separator. For "invalid signature: invalid signature" that is (36 - 2) / 2 = 17. The
        // first check below proves that ": " stands exactly at that position, the second that both
        // halves agree.
        const std::size_t half = (rest.size() - 2) / 2;
        EXPECT_EQ(rest.substr(0, half) + ": " + rest.substr(half + 2), rest) << chain;
        EXPECT_EQ(rest.substr(0, half), rest.substr(half + 2)) << chain;
    }
}

// Builds a PNG whose header claims any size while the file stays tiny: a real 1x1 image is encoded
// and its header overwritten. The pixel data remains that of the 1x1 image.
std::string png_header_only(std::uint32_t width, std::uint32_t height, std::uint8_t colour_type) {
    Rgba8Image one = blank_image(1, 1);
    std::string png = testing::encode_png_bytes(one);
    // Patch IHDR's size and colour type, then its CRC.
    auto put = [&](std::size_t at, std::uint32_t v) {
        // PNG stores integers with the high byte first, so 16384 becomes 00 00 40 00.
        for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    put(16, width);
    put(20, height);
    png[25] = static_cast<char>(colour_type);
    std::uint32_t crc = 0xFFFFFFFFu;
    // The checksum covers the chunk type and its 13 data bytes, offsets 12 to 28, but not the
    // length field before them. It must run after the patches above, or it would not match the new
    // header.
    for (std::size_t i = 12; i < 29; ++i) {
        crc ^= static_cast<std::uint8_t>(png[i]);
        // The subtraction yields an all-ones mask when the low bit is set and zero otherwise,
        // applying the polynomial without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    put(29, ~crc);
    return png;
}

TEST(PngDecoder, HugeHeadersAreRefusedBeforeDecoding) {
    TempDir dir;
    const std::string above = (dir.path / "above.png").string();
    // One row beyond the limit: at four bytes a pixel this is 65536 bytes too many.
    write_file(above, png_header_only(16384, 8193, 6));
    EXPECT_EQ(load_error(above), "Failed to open image '" + above + "': Memory limit exceeded");
    const std::string bomb = (dir.path / "bomb.png").string();
    // Here the pixel count alone, 10000000000, no longer fits in 32 bits.
    write_file(bomb, png_header_only(100000, 100000, 6));
    EXPECT_EQ(load_error(bomb), "Failed to open image '" + bomb + "': Memory limit exceeded");
    // Exactly the allowance passes the size test; the missing pixel data then fails.
    const std::string exact = (dir.path / "exact.png").string();
    write_file(exact, png_header_only(16384, 8192, 6));
    // Only the prefix is compared; what matters is that the failure comes from the decoder and not
    // from the memory limit.
    EXPECT_TRUE(load_error(exact).starts_with("Failed to open image '" + exact +
                                              "': Format error decoding Png: "));
}

}  // namespace
}  // namespace morvex
