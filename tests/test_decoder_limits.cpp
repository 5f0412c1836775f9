// Headers at the largest sizes each format can state. Their decoded size is computed in 64 bits
// (saturating where even that overflows) from the header's own fields and refused with
// "Memory limit exceeded", before any library's size arithmetic overflows or refuses the
// header in its own words. The headers are written here, most with nothing behind them; the
// few taken from fixtures keep the rest of a real file.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "front_end/base/context_error.hpp"
#include "front_end/decoders/image_input.hpp"
#include "test_support.hpp"

namespace morvex {
namespace {

using namespace morvex::testing;

// The largest values of an unsigned and a signed 32-bit field. PNG uses the second, as its format
// caps width and height at 2^31 - 1.
constexpr std::uint32_t kU32 = 0xFFFFFFFFu;
constexpr std::uint32_t kI32 = 0x7FFFFFFFu;

// Appends the low bytes of v, lowest first, and drops what lies above them: le(out, 40, 4) adds 28
// 00 00 00. At most 8 bytes may be asked for, since a shift by 64 or more is undefined.
void le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
}
// The same with the highest byte first, so be(out, 40, 4) adds 00 00 00 28.
void be(std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
}
// Overwrites bytes in place and never grows the string, so at + n must not pass its end.
void put_be(std::string& bytes, std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes[at + i] = static_cast<char>(v >> (8 * (n - 1 - i)));
}
void put_le(std::string& bytes, std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
}

// --- PNG -------------------------------------------------------------------------------------

std::string png_chunk(const std::string& type, const std::string& data) {
    std::string chunk;
    // The length counts the data alone, while the checksum below covers the type and the data but
    // not the length.
    be(chunk, data.size(), 4);
    const std::string body = type + data;
    chunk += body;
    be(chunk, libdeflate_crc32(0, body.data(), body.size()), 4);
    return chunk;
}

// A whole small PNG file but for its header, which states the given size and kind.
std::string png(std::uint32_t width, std::uint32_t height, int depth, int colour_type,
                int interlace = 0) {
    std::string ihdr;
    be(ihdr, width, 4);
    be(ihdr, height, 4);
    ihdr += {static_cast<char>(depth), static_cast<char>(colour_type), 0, 0,
             static_cast<char>(interlace)};
    // The length is given because the data contains NUL bytes, at which a plain literal would be
    // cut off.
    const std::string idat("\x78\x01\x01\x01\x00\xfe\xff\x00\x00\x01\x00\x01", 12);
    std::string file = std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr);
    // A palette image must have its PLTE chunk before the first IDAT; one three-byte entry is
    // enough here.
    if (colour_type == 3) file += png_chunk("PLTE", std::string(3, '\0'));
    return file + png_chunk("IDAT", idat) + png_chunk("IEND", "");
}

// --- TIFF ------------------------------------------------------------------------------------

struct TiffEntry {
    std::uint16_t tag;
    std::uint16_t type;  // 3 SHORT, 4 LONG, 16 LONG8
    std::uint64_t value;
};

// One directory of single values, classic or BigTIFF, with a one-byte strip behind it.
std::string tiff(bool big, std::vector<TiffEntry> entries) {
    const std::size_t directory = big ? 16 : 8;
    // The strip follows the directory, whose size has to include the two entries added just below.
    // With the seven of tiff_rgb, the classic form gives 8 + 2 + 12 * 9 + 4 = 122 and BigTIFF 16 +
    // 8 + 20 * 9 + 8 = 212.
    const std::size_t strip =
        directory + (big ? 8 + 20 * (entries.size() + 2) + 8 : 2 + 12 * (entries.size() + 2) + 4);
    entries.push_back({273, static_cast<std::uint16_t>(big ? 16 : 4), strip});  // StripOffsets
    entries.push_back({279, 4, 1});                                             // StripByteCounts
    // TIFF wants entries in ascending tag order, and the two just added belong among the caller's:
    // 273 goes before 277, and 279 after 278.
    std::sort(entries.begin(), entries.end(),
              [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
    std::string out = big ? std::string("II\x2b\0\x08\0\0\0", 8) : std::string("II\x2a\0", 4);
    le(out, directory, big ? 8 : 4);
    le(out, entries.size(), big ? 8 : 2);
    for (const TiffEntry& e : entries) {
        le(out, e.tag, 2);
        le(out, e.type, 2);
        // A count of one keeps the value inside the entry itself, so no offsets to outside data
        // are needed.
        le(out, 1, big ? 8 : 4);
        // A SHORT sits in the first bytes of the wider field. Writing the whole field lowest byte
        // first puts it there and fills the rest with zeros.
        le(out, e.value, big ? 8 : 4);
    }
    // A next-directory offset of zero ends the chain of directories.
    le(out, 0, big ? 8 : 4);
    return out + std::string(1, '\0');
}

// The type applies to width and height only: 4 for classic files, 16 for BigTIFF. Tag 278, the
// rows per strip, is at its maximum, so the whole image counts as one strip, matching the single
// strip offset that tiff() adds.
std::vector<TiffEntry> tiff_rgb(std::uint64_t width, std::uint64_t height, std::uint16_t type) {
    return {{256, type, width}, {257, type, height}, {258, 3, 8},   {259, 3, 1},
            {262, 3, 2},        {277, 3, 3},         {278, 4, kU32}};
}

// --- OpenEXR ---------------------------------------------------------------------------------

std::string exr_attribute(const std::string& name, const std::string& type,
                          const std::string& value) {
    std::string out = name + '\0' + type + '\0';
    le(out, value.size(), 4);
    return out + value;
}

// A scanline file of half R, G, B (and A) over the data window (x0, y0) to (x1, y1), with an
// empty offset table.
std::string exr(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, bool alpha) {
    std::string channels;
    // OpenEXR keeps its channels sorted by name, which is why alpha comes first and red last.
    for (const char* name : {"A", "B", "G", "R"}) {
        if (!alpha && name[0] == 'A') continue;
        channels += std::string(name) + '\0';
        le(channels, 1, 4);  // half
        le(channels, 0, 4);  // linear flag and reserved bytes
        le(channels, 1, 4);
        le(channels, 1, 4);
    }
    // An empty name ends the channel list.
    channels += '\0';
    std::string box;
    // Both corners belong to the window, so its width is x1 - x0 + 1. From INT32_MIN to INT32_MAX
    // that is 2^32, one more than 32 bits can hold.
    for (std::int32_t v : {x0, y0, x1, y1}) le(box, static_cast<std::uint32_t>(v), 4);
    std::string v2f, one;
    le(v2f, 0, 8);
    le(one, 0x3F800000u, 4);  // 1.0f
    std::string out("\x76\x2f\x31\x01\x02\0\0\0", 8);
    out += exr_attribute("channels", "chlist", channels);
    out += exr_attribute("compression", "compression", std::string(1, '\0'));
    out += exr_attribute("dataWindow", "box2i", box);
    out += exr_attribute("displayWindow", "box2i", box);
    out += exr_attribute("lineOrder", "lineOrder", std::string(1, '\0'));
    out += exr_attribute("pixelAspectRatio", "float", one);
    out += exr_attribute("screenWindowCenter", "v2f", v2f);
    out += exr_attribute("screenWindowWidth", "float", one);
    // The lone NUL ends the list of attributes, and the eight zero bytes are a single offset table
    // entry.
    return out + '\0' + std::string(8, '\0');
}

// --- The others ------------------------------------------------------------------------------

std::string with_jpeg_frame(const std::string& fixture_path, std::uint32_t w, std::uint32_t h) {
    std::string bytes = read_file(fixture(fixture_path));
    // npos is the largest std::size_t, so taking the minimum ignores markers that aren't found and
    // keeps the earliest that is. The fixture must contain one of the three, or the writes below
    // have no valid position.
    std::size_t at = std::string::npos;
    for (const char* sof : {"\xff\xc0", "\xff\xc1", "\xff\xc2"}) {
        at = std::min(at, bytes.find(sof));
    }
    // After the two marker bytes come a two-byte length and one byte of precision, which puts the
    // height at 5 and the width at 7.
    put_be(bytes, at + 5, h, 2);
    put_be(bytes, at + 7, w, 2);
    return bytes;
}

// The lossless fixture's VP8L header restated at 16384 x 16384, its largest.
std::string vp8l_at_largest() {
    std::string bytes = read_file(fixture("webp/lossless_alpha.webp"));
    std::uint32_t bits = 0;
    // Reads the four bytes from the highest down to rebuild a little-endian number. The cast stops
    // a byte of 0x80 or more from being sign-extended over the others.
    for (int i = 3; i >= 0; --i) bits = bits << 8 | static_cast<std::uint8_t>(bytes[21 + i]);
    // Width and height are stored less one in 14 bits each, so 16383 stands for 16384. The mask
    // clears those 28 bits and keeps the top four as the fixture had them.
    bits = (bits & ~((1u << 28) - 1)) | 16383u | (16383u << 14);
    put_le(bytes, 21, bits, 4);
    return bytes;
}

// The lossy fixture's VP8 frame header restated at 16383 x 16383, its largest.
std::string vp8_at_largest() {
    std::string bytes = read_file(fixture("webp/lossy.webp"));
    // The size follows 12 bytes of RIFF header, 8 of chunk header, 3 of frame tag and 3 of start
    // code. Each field holds 14 bits of size under 2 bits of scaling, which this sets to zero.
    put_le(bytes, 26, 16383, 2);
    put_le(bytes, 28, 16383, 2);
    return bytes;
}

// The lossless fixture behind a VP8X chunk stating a canvas of 2^24 x 2^24.
std::string vp8x_at_largest(std::uint8_t flags) {
    // Drops the fixture's own 12-byte RIFF header and keeps its chunks, to be wrapped again below.
    const std::string inner = read_file(fixture("webp/lossless_alpha.webp")).substr(12);
    std::string vp8x = "VP8X";
    le(vp8x, 10, 4);
    vp8x += {static_cast<char>(flags), 0, 0, 0};
    // The canvas size is also stored less one, in 24 bits, so 0xFFFFFF states 2^24.
    le(vp8x, 0xFFFFFF, 3);
    le(vp8x, 0xFFFFFF, 3);
    std::string out = "RIFF";
    // The RIFF size counts what comes after it: the four letters of WEBP and then the chunks.
    le(out, 4 + vp8x.size() + inner.size(), 4);
    return out + "WEBP" + vp8x + inner;
}

// The size is stated for the logical screen in two 16-bit fields, so 65535 is the most either can
// hold.
std::string gif_at_largest() {
    std::string out = "GIF89a";
    le(out, 65535, 2);
    le(out, 65535, 2);
    out += std::string("\x80\x00\x00", 3) + std::string("\0\0\0\xff\xff\xff", 6);
    out += std::string("\x2c\0\0\0\0\x02\0\x01\0\0\x02\x02\x44\x01\0\x3b", 16);
    return out;
}

std::string qoi(std::uint32_t w, std::uint32_t h, int channels) {
    std::string out = "qoif";
    be(out, w, 4);
    be(out, h, 4);
    out += {static_cast<char>(channels), 0};
    return out + std::string("\xfe\x01\x02\x03", 4) + std::string(7, '\0') + '\x01';
}

// Farbfeld pixels take eight bytes each, so at kU32 on both sides the decoded size comes to nearly
// 2^67, beyond 64 bits.
std::string farbfeld(std::uint32_t w, std::uint32_t h) {
    std::string out = "farbfeld";
    be(out, w, 4);
    be(out, h, 4);
    return out;
}

std::string tga(int image_type, int bits, int descriptor) {
    // Braces give a string of exactly twelve bytes, NULs included; with the six that follow they
    // make up the 18-byte TGA header.
    std::string out{0, 0, static_cast<char>(image_type), 0, 0, 0, 0, 0, 0, 0, 0, 0};
    le(out, 65535, 2);
    le(out, 65535, 2);
    out += {static_cast<char>(bits), static_cast<char>(descriptor)};
    return out;
}

// A bitmap information header of the given size; bottom-up when the height is positive.
std::string dib(std::int32_t width, std::int32_t height, int bits) {
    std::string out;
    le(out, 40, 4);
    le(out, static_cast<std::uint32_t>(width), 4);
    // A negative height means rows stored from the top down. INT32_MIN is therefore the tallest
    // image the field can state, at 2^31 rows, and its magnitude doesn't fit in a signed 32-bit
    // integer.
    le(out, static_cast<std::uint32_t>(height), 4);
    le(out, 1, 2);
    le(out, bits, 2);
    out += std::string(24, '\0');
    return out;
}

std::string bmp(std::int32_t width, std::int32_t height, int bits) {
    std::string out = "BM";
    // The file header's 14 bytes and the 40 of dib() make 54. That is both the file size and the
    // offset of the pixels, as none follow.
    le(out, 54, 4);
    le(out, 0, 4);
    le(out, 54, 4);
    return out + dib(width, height, bits);
}

// An icon directory of one entry (stated as 256 x 256) whose image is `image`.
std::string ico(const std::string& image) {
    std::string out;
    le(out, 0, 2);
    le(out, 1, 2);
    le(out, 1, 2);
    // Width and height are one byte each, where 0 stands for 256.
    out += std::string(4, '\0');
    le(out, 1, 2);
    le(out, 32, 2);
    le(out, image.size(), 4);
    // The image starts after the 6-byte directory header and its one 16-byte entry.
    le(out, 22, 4);
    return out + image;
}

std::string dds(std::uint32_t flags, const std::string& fourcc, std::uint32_t bits,
                std::uint32_t alpha_mask) {
    std::string out = "DDS ";
    le(out, 124, 4);
    le(out, 0x100F, 4);
    le(out, kU32, 4);  // height
    le(out, kU32, 4);  // width
    // Pitch and depth, then the mipmap count, then eleven reserved words, all left at zero.
    out += std::string(8 + 4 + 44, '\0');
    le(out, 32, 4);  // pixel format size
    le(out, flags, 4);
    // The field is exactly four bytes wide, so a given code must have four characters or the masks
    // after it would shift.
    out += fourcc.empty() ? std::string(4, '\0') : fourcc;
    le(out, bits, 4);
    le(out, 0xFF0000, 4);
    le(out, 0xFF00, 4);
    le(out, 0xFF, 4);
    le(out, alpha_mask, 4);
    le(out, 0x1000, 4);
    return out + std::string(16, '\0');
}

struct LargestHeader {
    const char* what;
    const char* name;  // the file name, whose extension picks the decoder
    std::string bytes;
};

std::vector<LargestHeader> largest_headers() {
    // The window runs from -kHalf to kHalf, so it is 2 * 1073741822 + 1 = 2147483645 pixels wide,
    // which still fits in a signed 32-bit integer.
    constexpr std::int32_t kHalf = 0x3FFFFFFE;  // the widest window OpenEXR's library reads
    // The sizes fall on both sides of 64 bits. An 8-bit RGBA PNG at kI32 squared needs 2^64 - 2^34
    // + 4 bytes and just fits, while 16-bit RGBA needs twice that. In the one-row case, 8192 rows
    // of 16384 pixels at four bytes are 2^29 bytes, and the last row adds 65536.
    return {
        {"PNG RGBA, the plain road's kind", "rgba.png", png(kI32, kI32, 8, 6)},
        {"PNG RGBA one row beyond the allowance", "above.png", png(16384, 8193, 8, 6)},
        {"PNG RGB, the plain road's kind", "rgb.png", png(kI32, kI32, 8, 2)},
        {"PNG 16-bit RGBA", "rgba16.png", png(kI32, kI32, 16, 6)},
        {"PNG 1-bit grey", "grey1.png", png(kI32, kI32, 1, 0)},
        {"PNG palette", "palette.png", png(kI32, kI32, 8, 3)},
        {"PNG interlaced grey-alpha", "ga.png", png(kI32, kI32, 16, 4, 1)},
        {"APNG name", "rgba.apng", png(kI32, kI32, 8, 6)},
        {"GIF logical screen", "screen.gif", gif_at_largest()},
        {"WebP lossless", "vp8l.webp", vp8l_at_largest()},
        {"WebP lossy", "vp8.webp", vp8_at_largest()},
        {"WebP extended, alpha", "vp8x_alpha.webp", vp8x_at_largest(0x10)},
        {"WebP extended, no flags", "vp8x.webp", vp8x_at_largest(0)},
        {"WebP extended, animation", "vp8x_anim.webp", vp8x_at_largest(0x02)},
        {"TIFF RGB", "rgb.tif", tiff(false, tiff_rgb(kU32, kU32, 4))},
        {"TIFF RGB, widest only", "wide.tiff", tiff(false, tiff_rgb(kU32, 1u << 8, 4))},
        {"TIFF 1-bit grey", "grey1.tif",
         tiff(false, {{256, 4, kU32}, {257, 4, kU32}, {258, 3, 1}, {259, 3, 4}, {262, 3, 0}})},
        {"BigTIFF RGB", "big.tif", tiff(true, tiff_rgb(kU32, kU32, 16))},
        {"OpenEXR, the whole 32-bit window", "window.exr",
         exr(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, true)},
        {"OpenEXR, the widest window the library reads", "readable.exr",
         exr(-kHalf, -kHalf, kHalf, kHalf, false)},
        {"QOI RGBA", "rgba.qoi", qoi(kU32, kU32, 4)},
        {"QOI RGB", "rgb.qoi", qoi(kU32, kU32, 3)},
        {"PPM 16-bit", "deep.ppm", "P6\n4294967295 4294967295\n65535\n"},
        {"PBM", "bits.pbm", "P4 4294967295 4294967295\n"},
        {"PAM RGB_ALPHA", "rgba.pam",
         "P7\nWIDTH 4294967295\nHEIGHT 4294967295\nDEPTH 4\nMAXVAL 65535\n"
         "TUPLTYPE RGB_ALPHA\nENDHDR\n"},
        {"farbfeld", "picture.ff", farbfeld(kU32, kU32)},
        {"TGA true colour", "true.tga", tga(2, 32, 8)},
        {"TGA run-length grey", "grey.tga", tga(11, 8, 0)},
        {"BMP top-down", "down.bmp", bmp(INT32_MAX, INT32_MIN, 32)},
        {"BMP bottom-up", "up.bmp", bmp(INT32_MAX, INT32_MAX, 24)},
        {"Radiance HDR", "light.hdr",
         "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 4294967295 +X 4294967295\n"},
        {"ICO with a PNG", "png.ico", ico(png(kI32, kI32, 8, 6))},
        {"ICO with a bitmap", "dib.ico", ico(dib(INT32_MAX, INT32_MIN, 32))},
        {"DDS RGBA", "rgba.dds", dds(0x41, "", 32, 0xFF000000u)},
        {"DDS DXT5", "dxt5.dds", dds(0x4, "DXT5", 0, 0)},
        {"JPEG baseline", "baseline.jpg", with_jpeg_frame("jpeg/baseline.jpg", 65535, 65535)},
        {"JPEG progressive", "progressive.jpeg",
         with_jpeg_frame("jpeg/progressive.jpg", 65535, 65535)},
        {"JPEG grey", "grey.jfif", with_jpeg_frame("jpeg/grey.jpg", 65535, 65535)},
    };
}

TEST(LargestHeaders, EveryFormatsLargestHeaderExceedsTheMemoryLimit) {
    TempDir dir;
    for (const LargestHeader& c : largest_headers()) {
        const std::string path = (dir.path / c.name).string();
        write_file(path, c.bytes);
        auto image = load_image(path);
        // Fatal, because error() below is meant for a failed result.
        ASSERT_FALSE(image.ok()) << c.what;
        // The whole line is compared, so a refusal in a library's own words, or one with a further
        // cause behind it, fails the test as well.
        EXPECT_EQ(one_line(image.error()),
                  "Failed to open image '" + path + "': Memory limit exceeded")
            << c.what;
    }
}

}  // namespace
}  // namespace morvex
