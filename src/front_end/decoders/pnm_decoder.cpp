// The Netpbm family: PBM, PGM and PPM in their plain (P1-P3) and raw (P4-P6) forms, and PAM (P7)
// with the tuple types BLACKANDWHITE, GRAYSCALE and RGB and their _ALPHA variants. Samples are
// scaled from 0..maxval to 8 bits when maxval <= 255 and to 16 bits otherwise, rounded to
// nearest. PBM's 1 (ink) is black; PAM's BLACKANDWHITE follows maxval, so 1 is white.

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "front_end/base/byte_order.hpp"
#include "front_end/decoders/decoders.hpp"
#include "front_end/decoders/stream_reader.hpp"

namespace morvex {
namespace {

constexpr const char* kName = "Pnm";

// Takes the int that next_byte returns, so the -1 for the end of the data is simply not white
// space and needs no test of its own.
bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Skips the rest of a comment line; the line break is consumed.
Status skip_comment(StreamReader& in) {
    for (;;) {
        auto c = next_byte(in);
        MORVEX_TRY(c);
        // The end of the data closes a comment as a line break does and is no error here; the
        // caller meets it again at its own next read.
        if (c.value() < 0 || c.value() == '\n' || c.value() == '\r') return success();
    }
}

// Skips white space and comments; returns the first other byte (or -1 at the end).
Result<int> next_token_byte(StreamReader& in) {
    for (;;) {
        auto c = next_byte(in);
        if (!c) return c;
        if (c.value() == '#') {
            MORVEX_TRY(skip_comment(in));
        } else if (!is_space(c.value())) {
            return c;
        }
    }
}

// A decimal number after optional white space and comments, ended by white space, a comment or
// the end of the file; the byte that ends it is consumed.
Result<std::uint64_t> read_number(StreamReader& in, const char* what) {
    // The first byte is handled apart from the rest because white space and comments may come
    // before a number but not inside it.
    auto first = next_token_byte(in);
    MORVEX_TRY(first);
    int c = first.value();
    if (c < 0) return truncated(in, what);
    if (c < '0' || c > '9')
        return format_error(kName, std::string("expected a number for ") + what);
    std::uint64_t value = 0;
    for (;;) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after every digit keeps value within 32 bits before the next multiplication, so
        // the 64-bit sum cannot overflow however many digits follow. Callers rely on this limit
        // when they cast the result to uint32_t.
        if (value > UINT32_MAX) return format_error(kName, std::string(what) + " is too large");
        auto next = next_byte(in);
        MORVEX_TRY(next);
        c = next.value();
        if (c < '0' || c > '9') break;
    }
    // Only one byte, or one comment line, is taken after the digits. This matters after the last
    // header number of a raw file: the next byte is already pixel data, and skipping further white
    // space would eat samples that happen to have the value of a space or line feed.
    if (c == '#') {
        MORVEX_TRY(skip_comment(in));
    } else if (c >= 0 && !is_space(c)) {
        return format_error(kName, std::string("invalid character after ") + what);
    }
    return value;
}

struct Header {
    char kind = 0;  // '1' to '7'
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t depth = 1;
    // P1 and P4 files carry no maxval and keep this 1, which also leads to the 8-bit layout.
    std::uint32_t maxval = 1;
    PixelLayout layout = PixelLayout::L8;
};

// Expects a depth of 1 to 4: the classic header passes 1 or 3, and the PAM header rejects other
// depths first, so the default case stands for 4. `deep` means two bytes a sample.
PixelLayout layout_for(std::uint32_t depth, bool deep) {
    switch (depth) {
        case 1:
            return deep ? PixelLayout::L16 : PixelLayout::L8;
        case 2:
            return deep ? PixelLayout::La16 : PixelLayout::La8;
        case 3:
            return deep ? PixelLayout::Rgb16 : PixelLayout::Rgb8;
        default:
            return deep ? PixelLayout::Rgba16 : PixelLayout::Rgba8;
    }
}

// Both header readers call this before any sample is scaled. The scaling divides by maxval, so 0
// must be refused, and the upper limit of 65535 lets each sample fit in two bytes.
Status check_dimensions(const Header& h) {
    if (h.width == 0 || h.height == 0) {
        return format_error(kName, "width and height must be at least 1");
    }
    if (h.maxval == 0 || h.maxval > 65535) {
        return format_error(kName, "invalid maxval " + std::to_string(h.maxval));
    }
    return success();
}

Result<Header> read_classic_header(StreamReader& in, char kind) {
    Header h;
    h.kind = kind;
    auto w = read_number(in, "width");
    MORVEX_TRY(w);
    auto hh = read_number(in, "height");
    MORVEX_TRY(hh);
    h.width = static_cast<std::uint32_t>(w.value());
    h.height = static_cast<std::uint32_t>(hh.value());
    // The bitmap kinds go straight from the height to the pixels, so asking for a maxval here
    // would consume pixel data.
    if (kind != '1' && kind != '4') {
        auto m = read_number(in, "maxval");
        MORVEX_TRY(m);
        h.maxval = static_cast<std::uint32_t>(m.value());
    }
    MORVEX_TRY(check_dimensions(h));
    h.depth = (kind == '3' || kind == '6') ? 3 : 1;
    h.layout = layout_for(h.depth, h.maxval > 255);
    return h;
}

Result<std::uint32_t> pam_number(const std::string& text, const char* what) {
    // With digits only and at most 10 of them, std::stoull can neither throw nor overflow: the
    // largest text, 9999999999, fits in 64 bits. The 32-bit test below then turns away values such
    // as 4294967296.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return format_error(kName, std::string("invalid ") + what + " '" + text + "'");
    }
    const std::uint64_t v = std::stoull(text);
    if (v > UINT32_MAX) return format_error(kName, std::string(what) + " is too large");
    return static_cast<std::uint32_t>(v);
}

// Collects key and value lines in whatever order they come until ENDHDR, then checks the set as a
// whole. read_header_line consumes ENDHDR's line feed too, which leaves the reader on the first
// sample.
Result<Header> read_pam_header(StreamReader& in) {
    // The magic number's line must end right after "P7".
    auto rest = read_header_line(in);
    MORVEX_TRY(rest);
    if (rest.value().find_first_not_of(" \t\r") != std::string::npos) {
        return format_error(kName, "unexpected text after the magic number");
    }
    Header h;
    h.kind = '7';
    bool have[4] = {false, false, false, false};
    std::string tuple_type;
    for (;;) {
        auto line = read_header_line(in);
        MORVEX_TRY(line);
        std::string text = std::move(line).value();
        while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.pop_back();
        std::size_t start = text.find_first_not_of(" \t\v\f\r");
        if (start == std::string::npos || text[start] == '#') continue;
        const std::size_t key_end = text.find_first_of(" \t", start);
        // For a line with a key alone, key_end is npos and the length becomes a huge number, which
        // substr cuts to the end of the text.
        const std::string key = text.substr(start, key_end - start);
        std::string value;
        if (key_end != std::string::npos) {
            const std::size_t v = text.find_first_not_of(" \t", key_end);
            if (v != std::string::npos) value = text.substr(v);
        }
        if (key == "ENDHDR") break;
        if (key == "TUPLTYPE") {
            // Several TUPLTYPE lines are joined with spaces. No name in kTypes has a space, so
            // "RGB" followed by "ALPHA" becomes "RGB ALPHA" and is reported as unsupported.
            if (!tuple_type.empty()) tuple_type += ' ';
            tuple_type += value;
            continue;
        }
        const char* names[4] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
        int index = -1;
        for (int i = 0; i < 4; ++i) {
            if (key == names[i]) index = i;
        }
        if (index < 0) return format_error(kName, "unknown header line '" + key + "'");
        // The flags are needed because depth and maxval have defaults in Header: the values alone
        // could not show whether a line was repeated or left out.
        if (have[index]) return format_error(kName, "repeated header line " + key);
        auto number = pam_number(value, names[index]);
        MORVEX_TRY(number);
        have[index] = true;
        // The order must match `names`, since one index serves both arrays.
        std::uint32_t* fields[4] = {&h.width, &h.height, &h.depth, &h.maxval};
        *fields[index] = number.value();
    }
    for (int i = 0; i < 4; ++i) {
        if (!have[i]) {
            const char* names[4] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
            return format_error(kName, std::string("header line ") + names[i] + " is missing");
        }
    }
    MORVEX_TRY(check_dimensions(h));

    struct TupleType {
        const char* name;
        std::uint32_t depth;
    };
    static constexpr TupleType kTypes[] = {
        {"BLACKANDWHITE", 1},       {"GRAYSCALE", 1},       {"RGB", 3},
        {"BLACKANDWHITE_ALPHA", 2}, {"GRAYSCALE_ALPHA", 2}, {"RGB_ALPHA", 4},
    };
    // Without a tuple type the depth alone picks the layout: 1 is grey, 2 grey with alpha, 3 RGB
    // and 4 RGBA.
    if (tuple_type.empty()) {
        if (h.depth < 1 || h.depth > 4) {
            return unsupported_feature(kName, "depth " + std::to_string(h.depth));
        }
    } else {
        const TupleType* found = nullptr;
        for (const TupleType& t : kTypes) {
            if (tuple_type == t.name) found = &t;
        }
        if (found == nullptr) return unsupported_feature(kName, "tuple type " + tuple_type);
        // The names found in kTypes have depths of 1 to 4, so this match also keeps h.depth in the
        // range that layout_for expects.
        if (found->depth != h.depth) {
            return format_error(kName, "depth " + std::to_string(h.depth) +
                                           " does not match tuple type " + tuple_type);
        }
    }
    h.layout = layout_for(h.depth, h.maxval > 255);
    return h;
}

ContextError sample_too_large(std::uint32_t value, std::uint32_t maxval) {
    return format_error(kName, "sample value " + std::to_string(value) + " exceeds maxval " +
                                   std::to_string(maxval));
}

// Raw samples: read straight into the pixel buffer, then scaled in place.
Status read_raw_samples(StreamReader& in, const Header& h, std::uint8_t* out, std::size_t count) {
    if (h.maxval <= 255) {
        if (auto s = read_bytes(in, out, count, "pixel data"); !s) return s;
        // At maxval 255 the scaling would change nothing and no byte can be too large, so the
        // buffer is finished as read.
        if (h.maxval == 255) return success();
        std::array<std::uint8_t, 256> scale{};
        for (std::uint32_t v = 0; v <= h.maxval; ++v) {
            // Adding half of maxval before dividing rounds to nearest. With maxval 31 a sample of
            // 3 gives (765 + 15) / 31 = 25, where plain division would give 24.
            scale[v] = static_cast<std::uint8_t>((v * 255 + h.maxval / 2) / h.maxval);
        }
        for (std::size_t i = 0; i < count; ++i) {
            // Must come before the lookup: table entries above maxval are zero, so a bad sample
            // would otherwise turn into 0 without an error.
            if (out[i] > h.maxval) return sample_too_large(out[i], h.maxval);
            out[i] = scale[out[i]];
        }
        return success();
    }
    if (auto s = read_bytes(in, out, count * 2, "pixel data"); !s) return s;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* p = out + 2 * i;
        // Samples are stored high byte first and go back in the processor's own byte order. Each
        // result fills the same two bytes it came from, so working in place overwrites nothing
        // still to be read. With maxval 1023, 512 becomes (33553920 + 511) / 1023 = 32800.
        const std::uint32_t v = be16(p);
        if (v > h.maxval) return sample_too_large(v, h.maxval);
        const auto scaled =
            static_cast<std::uint16_t>((std::uint64_t{v} * 65535 + h.maxval / 2) / h.maxval);
        std::memcpy(p, &scaled, 2);
    }
    return success();
}

// Plain samples: decimal numbers separated by white space.
Status read_plain_samples(StreamReader& in, const Header& h, std::uint8_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        auto n = read_number(in, "sample");
        MORVEX_TRY(n);
        const auto v = static_cast<std::uint32_t>(n.value());
        // read_number has already limited the value to 32 bits, so the cast above loses nothing
        // and the message shows the number as it stands in the file.
        if (n.value() > h.maxval) return sample_too_large(v, h.maxval);
        if (h.maxval <= 255) {
            out[i] = static_cast<std::uint8_t>((v * 255 + h.maxval / 2) / h.maxval);
        } else {
            const auto scaled =
                static_cast<std::uint16_t>((std::uint64_t{v} * 65535 + h.maxval / 2) / h.maxval);
            std::memcpy(out + 2 * i, &scaled, 2);
        }
    }
    return success();
}

// Plain PBM: each pixel is one '0' or '1', white space between them optional.
Status read_plain_bits(StreamReader& in, std::uint8_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // Digits are fetched one at a time because "0110" means four pixels here, while
        // read_number would take it as a single number.
        auto c = next_token_byte(in);
        MORVEX_TRY(c);
        if (c.value() < 0) return truncated(in, "pixel data");
        if (c.value() != '0' && c.value() != '1') {
            return format_error(kName, "invalid character in plain PBM pixel data");
        }
        out[i] = c.value() == '1' ? 0 : 255;
    }
    return success();
}

// Raw PBM: rows of packed bits, the first pixel in the high bit, each row padded to a byte.
Status read_raw_bits(StreamReader& in, const Header& h, std::uint8_t* out) {
    // A width of 10 takes two bytes a row. The loop below stops at x = 9, so the six padding bits
    // are never looked at, and the next row starts on a fresh byte.
    std::vector<std::uint8_t> row((h.width + 7u) / 8u);
    for (std::uint32_t y = 0; y < h.height; ++y) {
        if (auto s = read_bytes(in, row.data(), row.size(), "pixel data"); !s) return s;
        std::uint8_t* dst = out + std::size_t{y} * h.width;
        for (std::uint32_t x = 0; x < h.width; ++x) {
            // For x = 9 this takes row[1] and shifts it right by 6, which brings the
            // second-highest bit down to bit 0. A set bit is ink and becomes 0.
            dst[x] = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;
        }
    }
    return success();
}

}  // namespace

// The reader moves only forward, so the steps must follow the file: magic number, header, then
// samples. The size is admitted before the pixel buffer is allocated, since width and height come
// straight from the file.
Result<DecodedImage> decode_pnm(ImageFile& file) {
    StreamReader in{&file, kName};
    std::uint8_t magic[2];
    MORVEX_TRY(read_bytes(in, magic, 2, "header"));
    if (magic[0] != 'P' || magic[1] < '1' || magic[1] > '7') {
        return format_error(kName, "not a Netpbm file (bad magic number)");
    }
    const char kind = static_cast<char>(magic[1]);
    auto header = kind == '7' ? read_pam_header(in) : read_classic_header(in, kind);
    MORVEX_TRY(header);
    const Header h = header.value();

    auto allowance = admit_decoded_size(h.width, h.height, h.layout);
    MORVEX_TRY(allowance);
    const std::size_t size = decoded_size(h.width, h.height, h.layout);
    // Counts channel values, not pixels; the sample readers double it themselves for 16-bit
    // layouts. For the bitmap kinds the depth is 1, so it equals the pixel count.
    const std::size_t samples = std::size_t{h.width} * h.height * h.depth;
    DecodedImage image{h.width, h.height, h.layout, uninitialised_bytes(size)};

    Status status = success();
    switch (kind) {
        case '1':
            status = read_plain_bits(in, image.data.data(), samples);
            break;
        case '2':
        case '3':
            status = read_plain_samples(in, h, image.data.data(), samples);
            break;
        case '4':
            status = read_raw_bits(in, h, image.data.data());
            break;
        // P5, P6 and P7 differ only in their headers; from here on, depth and maxval say all that
        // the raw reader needs.
        default:
            status = read_raw_samples(in, h, image.data.data(), samples);
            break;
    }
    // The buffer starts uninitialised and a reader that fails leaves part of it unwritten, so the
    // status is checked before the image is handed out.
    MORVEX_TRY(status);
    return image;
}

}  // namespace morvex
