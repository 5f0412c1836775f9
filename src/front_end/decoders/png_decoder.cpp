// PNG and APNG (its default image) through libspng, delivered in the layout closest to the
// file's own: grey, grey-alpha, RGB or RGBA, 8 or 16 bits; tRNS becomes an alpha channel.
// Plain 8-bit RGB and RGBA files, what screenshot tools write, take the short road of
// png_fast_path.hpp first; libspng is loaded for the first file that road leaves.

#include <libdeflate.h>
#include <spng.h>

#include <cstring>
#include <optional>

#include "front_end/base/byte_order.hpp"
#include "front_end/decoders/decoder_library.hpp"
#include "front_end/decoders/decoders.hpp"
#include "front_end/decoders/png_fast_path.hpp"

namespace morvex {
namespace {

constexpr const char* kName = "Png";
constexpr std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
// The signature and the header chunk: length, type, 13 bytes of data, CRC.
constexpr std::size_t kHeadBytes = 8 + 8 + 13 + 4;

struct SpngFunctions {
    decltype(&spng_ctx_new) ctx_new;
    decltype(&spng_ctx_free) ctx_free;
    decltype(&spng_strerror) strerror;
    decltype(&spng_set_png_stream) set_png_stream;
    decltype(&spng_set_png_buffer) set_png_buffer;
    decltype(&spng_set_chunk_limits) set_chunk_limits;
    decltype(&spng_set_crc_action) set_crc_action;
    decltype(&spng_get_ihdr) get_ihdr;
    decltype(&spng_get_trns) get_trns;
    decltype(&spng_decoded_image_size) decoded_image_size;
    decltype(&spng_decode_image) decode_image;
    decltype(&spng_decode_chunks) decode_chunks;
};

Status bind_spng(const SharedLibrary& library, SpngFunctions& f) {
    MORVEX_BIND(library, f.ctx_new, spng_ctx_new);
    MORVEX_BIND(library, f.ctx_free, spng_ctx_free);
    MORVEX_BIND(library, f.strerror, spng_strerror);
    MORVEX_BIND(library, f.set_png_stream, spng_set_png_stream);
    MORVEX_BIND(library, f.set_png_buffer, spng_set_png_buffer);
    MORVEX_BIND(library, f.set_chunk_limits, spng_set_chunk_limits);
    MORVEX_BIND(library, f.set_crc_action, spng_set_crc_action);
    MORVEX_BIND(library, f.get_ihdr, spng_get_ihdr);
    MORVEX_BIND(library, f.get_trns, spng_get_trns);
    MORVEX_BIND(library, f.decoded_image_size, spng_decoded_image_size);
    MORVEX_BIND(library, f.decode_image, spng_decode_image);
    MORVEX_BIND(library, f.decode_chunks, spng_decode_chunks);
    return success();
}

Result<const SpngFunctions*> spng_functions() {
    static const auto loaded = load_library(MORVEX_SONAME_SPNG, bind_spng);
    return decoder_functions(kName, loaded);
}

struct SpngContext {
    const SpngFunctions& spng;
    spng_ctx* ctx;

    explicit SpngContext(const SpngFunctions& functions)
        : spng(functions), ctx(functions.ctx_new(0)) {
        if (ctx == nullptr) throw std::bad_alloc();
    }
    SpngContext(const SpngContext&) = delete;
    SpngContext& operator=(const SpngContext&) = delete;
    ~SpngContext() { spng.ctx_free(ctx); }
};

// Carries the file into read_stream and a read error back out, since the callback itself can
// return no more than an integer code. file is null when decoding from memory.
struct StreamState {
    ImageFile* file;
    std::optional<ContextError> io_error;  // a read failure of the file itself
};

// A return of 0 tells libspng that all length bytes are there, so short reads are repeated until
// they are. End of file before that is reported as SPNG_IO_EOF, even if some bytes were copied.
int read_stream(spng_ctx*, void* user, void* dst, std::size_t length) {
    auto* state = static_cast<StreamState*>(user);
    auto* out = static_cast<std::uint8_t*>(dst);
    while (length > 0) {
        auto n = read_some(*state->file, out, length);
        if (!n) {
            state->io_error = std::move(n).error();
            return SPNG_IO_ERROR;
        }
        if (n.value() == 0) return SPNG_IO_EOF;
        out += n.value();
        length -= n.value();
    }
    return 0;
}

ContextError decode_error(const SpngContext& png, int rc, StreamState& state) {
    if (state.io_error) return std::move(*state.io_error);
    return format_error(kName, png.spng.strerror(rc));
}

// layout and fmt have to describe the same number of bytes per pixel; decode_from compares the two
// sizes before it decodes.
struct Plan {
    PixelLayout layout;
    int fmt;      // spng output format
    int flags;    // spng decode flags
    bool swap16;  // raw 16-bit samples arrive big-endian
};

Plan plan_for(const spng_ihdr& ihdr, bool has_trns) {
    const bool deep = ihdr.bit_depth == 16;
    switch (ihdr.color_type) {
        case SPNG_COLOR_TYPE_GRAYSCALE:
            if (has_trns) {
                return deep ? Plan{PixelLayout::La16, SPNG_FMT_GA16, SPNG_DECODE_TRNS, false}
                            : Plan{PixelLayout::La8, SPNG_FMT_GA8, SPNG_DECODE_TRNS, false};
            }
            // SPNG_FMT_G8 also unpacks 1-, 2- and 4-bit samples to a byte each, which raw output
            // would leave packed. The 16-bit case is taken raw and so needs the byte swap.
            return deep ? Plan{PixelLayout::L16, SPNG_FMT_RAW, 0, true}
                        : Plan{PixelLayout::L8, SPNG_FMT_G8, 0, false};
        // PNG allows just 8 or 16 bits here, so raw samples already have the delivered layout.
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
            return deep ? Plan{PixelLayout::La16, SPNG_FMT_RAW, 0, true}
                        : Plan{PixelLayout::La8, SPNG_FMT_RAW, 0, false};
        case SPNG_COLOR_TYPE_TRUECOLOR:
            if (has_trns) {
                return deep ? Plan{PixelLayout::Rgba16, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS, false}
                            : Plan{PixelLayout::Rgba8, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS, false};
            }
            return deep ? Plan{PixelLayout::Rgb16, SPNG_FMT_RAW, 0, true}
                        : Plan{PixelLayout::Rgb8, SPNG_FMT_RGB8, 0, false};
        // Palette entries have 8 bits per channel, so there is no 16-bit case. With tRNS, the
        // alpha comes from the palette entry.
        case SPNG_COLOR_TYPE_INDEXED:
            return has_trns ? Plan{PixelLayout::Rgba8, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS, false}
                            : Plan{PixelLayout::Rgb8, SPNG_FMT_RGB8, 0, false};
        default:  // truecolour with alpha
            return deep ? Plan{PixelLayout::Rgba16, SPNG_FMT_RGBA16, 0, false}
                        : Plan{PixelLayout::Rgba8, SPNG_FMT_RGBA8, 0, false};
    }
}

bool valid_depth(std::uint8_t colour_type, std::uint8_t depth) {
    switch (colour_type) {
        case SPNG_COLOR_TYPE_GRAYSCALE:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case SPNG_COLOR_TYPE_INDEXED:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case SPNG_COLOR_TYPE_TRUECOLOR:
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
        case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
            return depth == 8 || depth == 16;
        default:
            return false;
    }
}

// The size test on the file's own header chunk, before libspng computes sizes of its own,
// which overflow for the largest headers. The layout is the one without transparency, the
// smallest the header allows. Anything but a valid header chunk is left to libspng.
Status admit_header(const std::uint8_t* p, std::size_t size) {
    if (size < kHeadBytes || std::memcmp(p, kSignature, 8) != 0) return success();
    if (be32(p + 8) != 13 || std::memcmp(p + 12, "IHDR", 4) != 0) return success();
    if (libdeflate_crc32(0, p + 12, 4 + 13) != be32(p + 12 + 4 + 13)) return success();
    spng_ihdr ihdr{};
    ihdr.width = be32(p + 16);
    ihdr.height = be32(p + 20);
    ihdr.bit_depth = p[24];
    ihdr.color_type = p[25];
    constexpr std::uint32_t kLargest = 0x7fffffffu;
    if (ihdr.width == 0 || ihdr.height == 0 || ihdr.width > kLargest || ihdr.height > kLargest ||
        !valid_depth(ihdr.color_type, ihdr.bit_depth) || p[26] != 0 || p[27] != 0 || p[28] > 1) {
        return success();
    }
    auto allowance = admit_decoded_size(ihdr.width, ihdr.height, plan_for(ihdr, false).layout);
    MORVEX_TRY(allowance);
    return success();
}

// Decodes from a context whose input (stream or memory) is already set.
Result<DecodedImage> decode_from(SpngContext& png, StreamState& state) {
    // The chunk limits keep hostile metadata within the working-memory allowance.
    const SpngFunctions& spng = png.spng;
    spng.set_chunk_limits(png.ctx, kDecodedSizeAllowance, kDecodedSizeAllowance);
    spng.set_crc_action(png.ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);

    spng_ihdr ihdr{};
    if (int rc = spng.get_ihdr(png.ctx, &ihdr); rc != 0) return decode_error(png, rc, state);
    spng_trns trns{};
    const int trns_rc = spng.get_trns(png.ctx, &trns);
    if (trns_rc != 0 && trns_rc != SPNG_ECHUNKAVAIL) return decode_error(png, trns_rc, state);
    const Plan plan = plan_for(ihdr, trns_rc == 0);

    auto allowance = admit_decoded_size(ihdr.width, ihdr.height, plan.layout);
    MORVEX_TRY(allowance);

    std::size_t size = 0;
    if (int rc = spng.decoded_image_size(png.ctx, plan.fmt, &size); rc != 0) {
        return decode_error(png, rc, state);
    }
    if (size != decoded_size(ihdr.width, ihdr.height, plan.layout)) return bad_dimensions();

    DecodedImage image{ihdr.width, ihdr.height, plan.layout, uninitialised_bytes(size)};
    if (int rc = spng.decode_image(png.ctx, image.data.data(), size, plan.fmt, plan.flags);
        rc != 0) {
        return decode_error(png, rc, state);
    }
    // Reading on to the end checks the last image chunk's CRC and the chunks after it.
    if (int rc = spng.decode_chunks(png.ctx); rc != 0) return decode_error(png, rc, state);
    if (plan.swap16) {
        std::uint8_t* p = image.data.data();
        for (std::size_t i = 0; i + 1 < size; i += 2) std::swap(p[i], p[i + 1]);
    }
    return image;
}

}  // namespace

Result<DecodedImage> decode_png(ImageFile& file) {
    auto head = peek(file, kHeadBytes);
    MORVEX_TRY(head);
    MORVEX_TRY(admit_header(head.value().data(), head.value().size()));
    // The short road takes the whole file, if it lies within the allowance. Whatever it
    // leaves, and a read failure on the way, is libspng's, which reads the same bytes from
    // the start (peeked bytes are not consumed) and meets the failure where it lies.
    auto start = peek(file, kPlainHeadBytes);
    if (start && plain_png_head(start.value().data(), start.value().size())) {
        auto whole = peek(file, kDecodedSizeAllowance + 1);
        if (whole && whole.value().size() <= kDecodedSizeAllowance) {
            std::optional<DecodedImage> plain =
                decode_plain_png(whole.value().data(), whole.value().size());
            if (plain) return std::move(*plain);
        }
    }
    auto spng = spng_functions();
    MORVEX_TRY(spng);
    SpngContext png(*spng.value());
    StreamState state{&file, std::nullopt};
    png.spng.set_png_stream(png.ctx, read_stream, &state);
    return decode_from(png, state);
}

Result<DecodedImage> decode_png_memory(const std::uint8_t* data, std::size_t size) {
    if (std::optional<DecodedImage> plain = decode_plain_png(data, size)) return std::move(*plain);
    MORVEX_TRY(admit_header(data, size));
    auto spng = spng_functions();
    MORVEX_TRY(spng);
    SpngContext png(*spng.value());
    StreamState state{nullptr, std::nullopt};
    if (int rc = png.spng.set_png_buffer(png.ctx, data, size); rc != 0) {
        return decode_error(png, rc, state);
    }
    return decode_from(png, state);
}

}  // namespace morvex
