/*
 * Turns a path into an 8-bit RGBA image. The decoder is chosen by the path's extension alone,
 * never by the file's content; it reads the opened file and returns samples in one of several
 * layouts, which to_rgba8 brings to four bytes per pixel. The conversion loops do not test the
 * length of their source, so load_image_inner checks the decoder's buffer against its stated
 * dimensions first. load_image adds the path to whichever error comes back.
 */
#include "front_end/decoders/image_input.hpp"

#include <cmath>
#include <cstring>

#include "front_end/base/utf8.hpp"
#include "front_end/decoders/decoder_table.hpp"
#include "front_end/decoders/image_file.hpp"

namespace morvex {

// The result is a view into `path`, so it lives no longer than that text. "a/b.png/./" is searched
// from the back: an empty component, then ".", then "b.png", which gives "png".
std::optional<std::string_view> image_extension(std::string_view path) {
    // The last name: skip trailing "/" and "." components; ".." or nothing left means none.
    std::size_t end = path.size();
    std::string_view name;
    while (end > 0) {
        const std::size_t slash = path.rfind('/', end - 1);
        const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        const std::string_view component = path.substr(start, end - start);
        if (!component.empty() && component != ".") {
            name = component;
            break;
        }
        if (slash == std::string_view::npos) break;
        // The next search ends before this slash, so each round shortens the range; a slash at
        // index 0 ends the loop.
        end = slash;
    }
    if (name.empty() || name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    // A leading dot marks a hidden name, not an extension: ".png" and "a." have none, while
    // "a.tar.gz" gives "gz".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    return name.substr(dot + 1);
}

namespace {

// The extension as `."ext"`, escaped the way a debug rendering of text is.
std::string quoted_extension(std::string_view extension) {
    return "`." + debug_quoted(extension) + "`";
}

// Rounds to the nearest of 256 levels, as 65535 is 255 * 257: 128 gives 0, 129 gives 1 and 65535
// gives 255.
std::uint8_t from_u16(std::uint16_t v) {
    return static_cast<std::uint8_t>((v + 128u) / 257u);
}

std::uint8_t from_f32(float s) {
    if (!(s < 1.0f)) return 255;  // also NaN
    // Negative samples become 0. The scaling is linear, with no transfer curve: 0.5 becomes 127.5
    // and rounds to 128.
    const float m = std::fmax(s, 0.0f);
    return static_cast<std::uint8_t>(std::round(m * 255.0f));
}

// One layout's samples to RGBA, the channel count fixed so that each loop compiles to plain
// moves (and vectorises where it can).
template <class Sample, std::uint8_t (*Convert)(Sample), unsigned kChannels>
void convert_samples(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
    constexpr bool kAlpha = kChannels == 2 || kChannels == 4;
    constexpr unsigned kColours = kAlpha ? kChannels - 1 : kChannels;
    for (std::size_t i = 0; i < pixels; ++i) {
        Sample s[kChannels];
        // Copied out rather than read through a cast pointer, as `src` is a plain byte buffer with
        // no promise of alignment for Sample.
        std::memcpy(s, src + i * kChannels * sizeof(Sample), sizeof s);
        std::uint8_t* out = dst + i * 4;
        if constexpr (kColours == 1) {
            out[0] = out[1] = out[2] = Convert(s[0]);
        } else {
            out[0] = Convert(s[0]);
            out[1] = Convert(s[1]);
            out[2] = Convert(s[2]);
        }
        out[3] = kAlpha ? Convert(s[kColours]) : 255;
    }
}

std::uint8_t same_u8(std::uint8_t v) {
    return v;
}

}  // namespace

// `decoded.data` must hold every sample its width, height and layout call for; load_image_inner
// makes sure of that before the call.
Rgba8Image to_rgba8(DecodedImage decoded) {
    if (decoded.layout == PixelLayout::Rgba8) {
        return Rgba8Image{decoded.width, decoded.height, std::move(decoded.data)};
    }
    Rgba8Image image{decoded.width, decoded.height,
                     uninitialised_bytes(rgba_byte_count(decoded.width, decoded.height))};
    const std::size_t pixels = std::size_t{decoded.width} * decoded.height;
    const std::uint8_t* src = decoded.data.data();
    std::uint8_t* dst = image.pixels.data();
    switch (decoded.layout) {
        case PixelLayout::L8:
            convert_samples<std::uint8_t, same_u8, 1>(src, dst, pixels);
            break;
        case PixelLayout::La8:
            convert_samples<std::uint8_t, same_u8, 2>(src, dst, pixels);
            break;
        case PixelLayout::Rgb8:
            convert_samples<std::uint8_t, same_u8, 3>(src, dst, pixels);
            break;
        case PixelLayout::Rgba8:
            convert_samples<std::uint8_t, same_u8, 4>(src, dst, pixels);
            break;
        case PixelLayout::L16:
            convert_samples<std::uint16_t, from_u16, 1>(src, dst, pixels);
            break;
        case PixelLayout::La16:
            convert_samples<std::uint16_t, from_u16, 2>(src, dst, pixels);
            break;
        case PixelLayout::Rgb16:
            convert_samples<std::uint16_t, from_u16, 3>(src, dst, pixels);
            break;
        case PixelLayout::Rgba16:
            convert_samples<std::uint16_t, from_u16, 4>(src, dst, pixels);
            break;
        case PixelLayout::Rgb32F:
            convert_samples<float, from_f32, 3>(src, dst, pixels);
            break;
        case PixelLayout::Rgba32F:
            convert_samples<float, from_f32, 4>(src, dst, pixels);
            break;
    }
    return image;
}

namespace {

Result<Rgba8Image> load_image_inner(const std::string& path) {
    const std::optional<std::string_view> extension = image_extension(path);
    auto opened = open_image_file(path);
    MORVEX_TRY(opened);
    ImageFile file = std::move(opened).value();
    // Tested only after the open, so a path that cannot be opened reports the system's error even
    // when it has no extension either.
    if (!extension) return error_message("The image format could not be determined");
    const std::optional<ImageFormat> format = format_for_extension(*extension);
    if (!format) {
        return error_message("The file extension " + quoted_extension(*extension) +
                             " was not recognized as an image format");
    }
    const DecodeFunction decode = decoder_for(*format);
    if (decode == nullptr) {
        return error_message(std::string("The image format ") + format_name(*format) +
                             " is not supported");
    }
    auto decoded = decode(file);
    MORVEX_TRY(decoded);
    file = ImageFile{};  // the decoder is done with the file
    DecodedImage pixels = std::move(decoded).value();
    std::uint64_t samples = 0;
    // Width times height fits in 64 bits; the factor for the samples may not, hence the checked
    // multiplication.
    const bool overflow = __builtin_mul_overflow(std::uint64_t{pixels.width} * pixels.height,
                                                 samples_per_pixel(pixels.layout), &samples);
    const unsigned sample_bytes = bytes_per_pixel(pixels.layout) / samples_per_pixel(pixels.layout);
    // Dividing the buffer size avoids a second product that could overflow. A 10 by 10 Rgb16 image
    // needs 300 samples of 2 bytes, so anything under 600 bytes is refused.
    if (overflow || pixels.data.size / sample_bytes < samples) return bad_dimensions();
    return to_rgba8(std::move(pixels));
}

}  // namespace

Result<Rgba8Image> load_image(const std::string& path) {
    auto image = load_image_inner(path);
    if (!image)
        return with_context(std::move(image).error(), "Failed to open image '" + path + "'");
    return image;
}

}  // namespace morvex
