// Radiance HDR: RGBE pixels, flat, with old-style runs or with per-channel run-length encoded
// scanlines, delivered as Rgb32F (mantissa × 2^(exponent − 136), no exposure or colour
// correction). Rows may run top-down (-Y) or bottom-up (+Y), and right-to-left (-X); column-
// ordered files (X before Y) and XYZE data are not read.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "front_end/base/byte_order.hpp"
#include "front_end/decoders/decoders.hpp"
#include "front_end/decoders/stream_reader.hpp"

namespace morvex {
namespace {

constexpr const char* kName = "Hdr";

struct Geometry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool bottom_up = false;
    bool right_to_left = false;
};

// "-Y height +X width" and the other three orders with Y first.
Result<Geometry> parse_resolution(const std::string& line) {
    char s1 = 0, a1 = 0, s2 = 0, a2 = 0;
    unsigned long long n1 = 0, n2 = 0;
    char tail = 0;
    // Exactly 6 conversions must succeed; a seventh means text after the width. "-Y 480 +X 640"
    // gives height 480 and width 640. The blank before the last %c also swallows a trailing
    // carriage return, which the caller does not strip from this line.
    if (std::sscanf(line.c_str(), " %c%c %llu %c%c %llu %c", &s1, &a1, &n1, &s2, &a2, &n2, &tail) !=
            6 ||
        (s1 != '-' && s1 != '+') || (s2 != '-' && s2 != '+')) {
        return format_error(kName, "invalid resolution line '" + line + "'");
    }
    if (a1 == 'X' && a2 == 'Y') return unsupported_feature(kName, "column-ordered pixels");
    if (a1 != 'Y' || a2 != 'X')
        return format_error(kName, "invalid resolution line '" + line + "'");
    if (n1 == 0 || n2 == 0) return format_error(kName, "width and height must be at least 1");
    // Checked while the numbers are still 64 bits wide, because the casts below would silently cut
    // them.
    if (n1 > UINT32_MAX || n2 > UINT32_MAX) return format_error(kName, "dimensions too large");
    // The line names the height first, so n2 is the width and n1 the height.
    return Geometry{static_cast<std::uint32_t>(n2), static_cast<std::uint32_t>(n1), s1 == '+',
                    s2 == '-'};
}

// Turns the negative value that marks the end of the data into a truncation error, so callers see
// only real bytes.
Result<std::uint8_t> byte_of(StreamReader& in) {
    auto c = next_byte(in);
    MORVEX_TRY(c);
    if (c.value() < 0) return truncated(in, "pixel data");
    return static_cast<std::uint8_t>(c.value());
}

ContextError bad_run() {
    return format_error(kName, "run-length data overruns the scanline");
}

// Each of the four channels in turn: runs (count above 128) and literal groups.
Status read_rle_scanline(StreamReader& in, std::uint8_t* rgbe, std::uint32_t width) {
    // The scanline stores all of one channel before the next, while rgbe keeps a pixel's four
    // bytes together, hence the stride of 4 when writing.
    for (unsigned channel = 0; channel < 4; ++channel) {
        std::uint32_t x = 0;
        while (x < width) {
            auto count = byte_of(in);
            MORVEX_TRY(count);
            // A count of 131 repeats the next byte 3 times; a count of 5 is followed by 5 literal
            // bytes.
            if (count.value() > 128) {
                const std::uint32_t n = count.value() - 128u;
                // x is below width here, so the subtraction cannot wrap, and the check comes
                // before anything is written.
                if (n > width - x) return bad_run();
                auto value = byte_of(in);
                MORVEX_TRY(value);
                for (std::uint32_t i = 0; i < n; ++i)
                    rgbe[4 * std::size_t{x++} + channel] = value.value();
            } else {
                const std::uint32_t n = count.value();
                // A literal group of 0 would not advance x, so it is refused along with one that
                // is too long.
                if (n == 0 || n > width - x) return bad_run();
                for (std::uint32_t i = 0; i < n; ++i) {
                    auto value = byte_of(in);
                    MORVEX_TRY(value);
                    rgbe[4 * std::size_t{x++} + channel] = value.value();
                }
            }
        }
    }
    return success();
}

// Flat pixels, where (1, 1, 1, n) repeats the previous pixel n times (n shifted left by 8 for
// each run directly before it). `first` holds the scanline's first four bytes, already read.
Status read_flat_scanline(StreamReader& in, std::uint8_t* rgbe, std::uint32_t width,
                          const std::uint8_t* first) {
    // Consecutive runs act as the digits of one longer count, lowest first: (1, 1, 1, 2) then (1,
    // 1, 1, 1) repeat the pixel 2 + 256 = 258 times.
    unsigned shift = 0;
    std::uint32_t x = 0;
    bool have_first = first != nullptr;
    while (x < width) {
        std::uint8_t p[4];
        if (have_first) {
            std::memcpy(p, first, 4);
            have_first = false;
        } else if (auto s = read_bytes(in, p, 4, "pixel data"); !s) {
            return s;
        }
        if (p[0] == 1 && p[1] == 1 && p[2] == 1) {
            // Runs do not reach back into the previous scanline, and at x = 0 the index x - 1
            // would wrap.
            if (x == 0) return format_error(kName, "a run without a pixel before it");
            const std::uint64_t n = std::uint64_t{p[3]} << shift;
            if (n > width - x) return bad_run();
            // Each step copies the pixel just written, which carries the original one along the
            // whole run.
            for (std::uint64_t i = 0; i < n; ++i, ++x) {
                std::memcpy(rgbe + 4 * std::size_t{x}, rgbe + 4 * std::size_t{x - 1}, 4);
            }
            // The shift stops at 24, which keeps the 64-bit count far from overflow; an ordinary
            // pixel resets it to 0.
            shift = shift < 24 ? shift + 8 : shift;
        } else {
            std::memcpy(rgbe + 4 * std::size_t{x++}, p, 4);
            shift = 0;
        }
    }
    return success();
}

}  // namespace

Result<DecodedImage> decode_hdr(ImageFile& file) {
    StreamReader in{&file, kName};
    auto magic = read_header_line(in);
    MORVEX_TRY(magic);
    if (magic.value().rfind("#?", 0) != 0) {
        return format_error(kName, "missing the \"#?RADIANCE\" signature");
    }
    // Reads header lines up to the first empty one. Only FORMAT is examined; a header without it
    // is taken as RGBE, and other lines are skipped.
    for (;;) {
        auto line = read_header_line(in);
        MORVEX_TRY(line);
        std::string text = std::move(line).value();
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty()) break;
        if (text.rfind("FORMAT=", 0) == 0) {
            const std::string value = text.substr(7);
            if (value == "32-bit_rle_xyze") return unsupported_feature(kName, "XYZE colour");
            if (value != "32-bit_rle_rgbe")
                return format_error(kName, "unknown format '" + value + "'");
        }
    }
    auto resolution = read_header_line(in);
    MORVEX_TRY(resolution);
    auto geometry = parse_resolution(resolution.value());
    MORVEX_TRY(geometry);
    const Geometry g = geometry.value();

    auto allowance = admit_decoded_size(g.width, g.height, PixelLayout::Rgb32F);
    MORVEX_TRY(allowance);
    const std::size_t size = decoded_size(g.width, g.height, PixelLayout::Rgb32F);
    DecodedImage image{g.width, g.height, PixelLayout::Rgb32F, uninitialised_bytes(size)};
    // One row of raw pixels, reused for each scanline; a reader that succeeds has filled all of
    // it.
    std::vector<std::uint8_t> rgbe(std::size_t{g.width} * 4);
    const std::size_t row_bytes = std::size_t{g.width} * 12;

    // 2^(e - 136) is exact in single precision for every exponent byte, and so is its product
    // with an 8-bit mantissa; exponent 0 means black.
    float scale[256];
    scale[0] = 0.0f;
    // Exponent 136 gives a factor of 1, and exponent 129 gives 1/128, so a mantissa of 128 with
    // exponent 129 becomes 1.0.
    for (int e = 1; e < 256; ++e) scale[e] = std::ldexp(1.0f, e - 136);

    for (std::uint32_t y = 0; y < g.height; ++y) {
        Status status = success();
        // The per-channel form stores the width in 15 bits and is used only from 8 pixels up, so
        // other widths are read as flat pixels.
        if (g.width < 8 || g.width > 0x7fff) {
            status = read_flat_scanline(in, rgbe.data(), g.width, nullptr);
        } else {
            std::uint8_t start[4];
            MORVEX_TRY(read_bytes(in, start, 4, "pixel data"));
            // Two bytes of 2 and a clear top bit mark a per-channel scanline, whose length
            // follows: a width of 1024 starts 2 2 4 0. Otherwise these four bytes are already the
            // first pixel and are handed on, since the stream has moved past them.
            if (start[0] == 2 && start[1] == 2 && (start[2] & 0x80) == 0) {
                if (be16(start + 2) != g.width) {
                    return format_error(kName, "scanline length does not match the width");
                }
                status = read_rle_scanline(in, rgbe.data(), g.width);
            } else {
                status = read_flat_scanline(in, rgbe.data(), g.width, start);
            }
        }
        MORVEX_TRY(status);

        // In a bottom-up file of height 3, the first scanline read lands in row 2, so the output
        // is top row first either way.
        const std::uint32_t dy = g.bottom_up ? g.height - 1 - y : y;
        std::uint8_t* dst = image.data.data() + dy * row_bytes;
        for (std::uint32_t x = 0; x < g.width; ++x) {
            const std::uint8_t* p = rgbe.data() + 4 * std::size_t{x};
            const float f = scale[p[3]];
            const float rgb[3] = {p[0] * f, p[1] * f, p[2] * f};
            // Mirrors the column for right-to-left files, in the same way as the row above.
            const std::uint32_t dx = g.right_to_left ? g.width - 1 - x : x;
            std::memcpy(dst + 12 * std::size_t{dx}, rgb, 12);
        }
    }
    return image;
}

}  // namespace morvex
