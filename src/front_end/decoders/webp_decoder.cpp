// WebP through libwebp: lossy images without alpha as RGB, lossless images and images with
// alpha as RGBA, and of an animation its first frame composited on the canvas, as RGBA.

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <vector>

#include "front_end/decoders/decoder_library.hpp"
#include "front_end/decoders/decoders.hpp"

namespace morvex {
namespace {

// Reads a whole WebP file into memory and turns it into one DecodedImage, calling libwebp through
// tables of function pointers filled on first use. decode_webp drives it: the canvas stated by an
// extended header is checked first, then libwebp reports the features, which settle the pixel
// layout and the size to be admitted. A still image is decoded straight into the result's own
// buffer. An animation goes to decode_first_frame, the one path that loads the demux library.
constexpr const char* kName = "WebP";

// The functions of libwebp this decoder calls; the header's inline wrappers pass its ABI
// version to the ...Internal functions, as the calls here do.
struct WebpFunctions {
    // decltype takes each pointer's type from the header without evaluating the name, so these
    // fields create no link-time reference to libwebp.
    decltype(&WebPGetFeaturesInternal) get_features;
    decltype(&WebPInitDecoderConfigInternal) init_decoder_config;
    decltype(&WebPDecode) decode;
    decltype(&WebPFreeDecBuffer) free_dec_buffer;
};

Status bind_webp(const SharedLibrary& library, WebpFunctions& f) {
    MORVEX_BIND(library, f.get_features, WebPGetFeaturesInternal);
    MORVEX_BIND(library, f.init_decoder_config, WebPInitDecoderConfigInternal);
    MORVEX_BIND(library, f.decode, WebPDecode);
    MORVEX_BIND(library, f.free_dec_buffer, WebPFreeDecBuffer);
    return success();
}

Result<const WebpFunctions*> webp_functions() {
    // Initialised once, on the first call, even with several threads calling; later calls reuse
    // the kept outcome.
    static const auto loaded = load_library(MORVEX_SONAME_WEBP, bind_webp);
    return decoder_functions(kName, loaded);
}

// The functions of libwebpdemux, for the first frame of an animation.
struct DemuxFunctions {
    decltype(&WebPAnimDecoderOptionsInitInternal) options_init;
    decltype(&WebPAnimDecoderNewInternal) decoder_new;
    decltype(&WebPAnimDecoderGetInfo) get_info;
    decltype(&WebPAnimDecoderGetNext) get_next;
    decltype(&WebPAnimDecoderDelete) decoder_delete;
};

Status bind_demux(const SharedLibrary& library, DemuxFunctions& f) {
    MORVEX_BIND(library, f.options_init, WebPAnimDecoderOptionsInitInternal);
    MORVEX_BIND(library, f.decoder_new, WebPAnimDecoderNewInternal);
    MORVEX_BIND(library, f.get_info, WebPAnimDecoderGetInfo);
    MORVEX_BIND(library, f.get_next, WebPAnimDecoderGetNext);
    MORVEX_BIND(library, f.decoder_delete, WebPAnimDecoderDelete);
    return success();
}

Result<const DemuxFunctions*> demux_functions() {
    static const auto loaded = load_library(MORVEX_SONAME_WEBPDEMUX, bind_demux);
    return decoder_functions(kName, loaded);
}

ContextError status_error(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY:
            return memory_limit_exceeded();
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            return unsupported_feature(kName, "used by this file");
        case VP8_STATUS_NOT_ENOUGH_DATA:
            return format_error(kName, "the data ends early");
        case VP8_STATUS_INVALID_PARAM:
            return format_error(kName, "invalid parameter");
        case VP8_STATUS_BITSTREAM_ERROR:
            return format_error(kName, "bitstream error");
        default:
            return format_error(kName, "decoding failed");
    }
}

struct AnimDecoderDeleter {
    // The function comes from a library loaded at run time, so the deleter carries its pointer;
    // unique_ptr does not call it for null.
    decltype(&WebPAnimDecoderDelete) decoder_delete;
    void operator()(WebPAnimDecoder* decoder) const { decoder_delete(decoder); }
};

Result<DecodedImage> decode_first_frame(const std::vector<std::uint8_t>& bytes, std::uint32_t width,
                                        std::uint32_t height, std::uint64_t allowance) {
    // The animation decoder keeps the canvas and the previous canvas itself.
    if (allowance / 2 < decoded_size(width, height, PixelLayout::Rgba8)) {
        // Halving the allowance avoids the overflow that doubling the size could bring. With
        // 4,000,000 bytes for a 1000 x 1000 canvas, an allowance of 8,000,000 passes and 7,999,999
        // is refused, since its half rounds down to 3,999,999.
        return memory_limit_exceeded();
    }
    auto functions = demux_functions();
    MORVEX_TRY(functions);
    const DemuxFunctions& demux = *functions.value();
    WebPAnimDecoderOptions options;
    if (!demux.options_init(&options, WEBP_DEMUX_ABI_VERSION)) {
        return format_error(kName, "library mismatch");
    }
    // Set after options_init, which fills in defaults; the copy below relies on four bytes per
    // pixel in RGBA order.
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    // Only points at the file's bytes, which must outlive the decoder reading from them.
    const WebPData data{bytes.data(), bytes.size()};
    std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> decoder(
        demux.decoder_new(&data, &options, WEBP_DEMUX_ABI_VERSION),
        AnimDecoderDeleter{demux.decoder_delete});
    if (!decoder) return format_error(kName, "invalid animation");
    WebPAnimInfo info{};
    if (!demux.get_info(decoder.get(), &info)) {
        return format_error(kName, "invalid animation");
    }
    // The copy at the end takes its length from width and height, so a canvas of another size must
    // not get past here.
    if (info.canvas_width != width || info.canvas_height != height) return bad_dimensions();
    if (info.frame_count == 0) return format_error(kName, "the animation has no frame");
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!demux.get_next(decoder.get(), &canvas, &timestamp) || canvas == nullptr) {
        return format_error(kName, "the first frame cannot be decoded");
    }
    const std::size_t size = decoded_size(width, height, PixelLayout::Rgba8);
    DecodedImage image{width, height, PixelLayout::Rgba8, uninitialised_bytes(size)};
    // The canvas belongs to the decoder, which is deleted on return, so the pixels are copied out
    // first.
    std::memcpy(image.data.data(), canvas, size);
    return image;
}

// The size test on the canvas of an extended file's VP8X chunk, before libwebp refuses a
// canvas of 2^32 pixels or more as a bitstream error. Without the animation and alpha flags
// the layout is RGB, the smallest the chunk allows. Other files state at most 16384 x 16384
// pixels, which libwebp reads as they are.
Status admit_canvas(const std::vector<std::uint8_t>& bytes) {
    const std::uint8_t* p = bytes.data();
    if (bytes.size() < 30 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WEBP", 4) != 0 ||
        std::memcmp(p + 12, "VP8X", 4) != 0) {
        return success();
    }
    // Little-endian. The top byte is widened before its shift, as 0x80 or more shifted by 24 would
    // not fit a signed int.
    const std::uint32_t chunk = p[16] | p[17] << 8 | p[18] << 16 | std::uint32_t{p[19]} << 24;
    // The ten bytes are the flags, three bytes passed over, and three each for width and height; a
    // shorter chunk is left for libwebp to judge.
    if (chunk < 10) return success();
    const std::uint8_t flags = p[20];
    // Stored as 24-bit values one less than the size: bytes 7F 02 00 read 0x27F, or 639, for a
    // width of 640. Zero therefore cannot occur.
    const std::uint32_t width = (p[24] | p[25] << 8 | p[26] << 16) + 1u;
    const std::uint32_t height = (p[27] | p[28] << 8 | p[29] << 16) + 1u;
    const bool alpha = (flags & 0x02) != 0 || (flags & 0x10) != 0;  // animation, alpha
    auto allowance =
        admit_decoded_size(width, height, alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
    MORVEX_TRY(allowance);
    return success();
}

}  // namespace

Result<DecodedImage> decode_webp(ImageFile& file) {
    auto read = read_to_end(file);
    MORVEX_TRY(read);
    const std::vector<std::uint8_t>& bytes = read.value();
    // Runs before libwebp is loaded or sees the data, so an oversized canvas gets the size error.
    MORVEX_TRY(admit_canvas(bytes));
    auto functions = webp_functions();
    MORVEX_TRY(functions);
    const WebpFunctions& webp = *functions.value();

    WebPBitstreamFeatures features{};
    if (VP8StatusCode status =
            webp.get_features(bytes.data(), bytes.size(), &features, WEBP_DECODER_ABI_VERSION);
        status != VP8_STATUS_OK) {
        return status_error(status);
    }
    // Tested while still signed: a negative value cast to uint32_t would become a huge size.
    if (features.width <= 0 || features.height <= 0) return bad_dimensions();
    const auto width = static_cast<std::uint32_t>(features.width);
    const auto height = static_cast<std::uint32_t>(features.height);
    const bool alpha = features.has_animation || features.has_alpha || features.format == 2;
    const PixelLayout layout = alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
    auto allowance = admit_decoded_size(width, height, layout);
    MORVEX_TRY(allowance);
    if (features.has_animation) return decode_first_frame(bytes, width, height, allowance.value());

    WebPDecoderConfig config;
    if (!webp.init_decoder_config(&config, WEBP_DECODER_ABI_VERSION))
        return format_error(kName, "library mismatch");
    const std::size_t stride = std::size_t{width} * samples_per_pixel(layout);
    DecodedImage image{width, height, layout,
                       uninitialised_bytes(decoded_size(width, height, layout))};
    config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
    // Makes libwebp write into the image's buffer, bounded by the size given below, instead of
    // allocating its own.
    config.output.is_external_memory = 1;
    config.output.width = features.width;
    config.output.height = features.height;
    config.output.u.RGBA.rgba = image.data.data();
    config.output.u.RGBA.stride = static_cast<int>(stride);
    config.output.u.RGBA.size = image.data.size;
    const VP8StatusCode status = webp.decode(bytes.data(), bytes.size(), &config);
    // Called before the status is looked at, so both outcomes release what libwebp holds; external
    // memory stays with the image.
    webp.free_dec_buffer(&config.output);
    if (status != VP8_STATUS_OK) return status_error(status);
    return image;
}

}  // namespace morvex
