// JPEG (baseline, extended and progressive) through libjpeg-turbo: greyscale as 8-bit grey,
// CMYK and YCCK converted to RGB, every other colour space as RGB. Data that ends before the
// image does is an error, not a grey remainder.

#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "front_end/decoders/decoder_library.hpp"
#include "front_end/decoders/decoders.hpp"

namespace morvex {
namespace {

constexpr const char* kName = "Jpeg";
// A progressive file can hold very many tiny scans; past this count it is refused.
constexpr int kMaxScans = 1000;

// The functions of libjpeg this decoder calls.
struct JpegFunctions {
    decltype(&jpeg_std_error) std_error;
    decltype(&jpeg_CreateDecompress) create_decompress;
    decltype(&jpeg_destroy_decompress) destroy_decompress;
    decltype(&jpeg_mem_src) mem_src;
    decltype(&jpeg_read_header) read_header;
    decltype(&jpeg_start_decompress) start_decompress;
    decltype(&jpeg_read_scanlines) read_scanlines;
    decltype(&jpeg_finish_decompress) finish_decompress;
};

Status bind_jpeg(const SharedLibrary& library, JpegFunctions& f) {
    MORVEX_BIND(library, f.std_error, jpeg_std_error);
    MORVEX_BIND(library, f.create_decompress, jpeg_CreateDecompress);
    MORVEX_BIND(library, f.destroy_decompress, jpeg_destroy_decompress);
    MORVEX_BIND(library, f.mem_src, jpeg_mem_src);
    MORVEX_BIND(library, f.read_header, jpeg_read_header);
    MORVEX_BIND(library, f.start_decompress, jpeg_start_decompress);
    MORVEX_BIND(library, f.read_scanlines, jpeg_read_scanlines);
    MORVEX_BIND(library, f.finish_decompress, jpeg_finish_decompress);
    return success();
}

Result<const JpegFunctions*> jpeg_functions() {
    static const auto loaded = load_library(MORVEX_SONAME_JPEG, bind_jpeg);
    return decoder_functions(kName, loaded);
}

struct JpegError {
    jpeg_error_mgr manager;  // first member: libjpeg hands back a pointer to it
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void fail_with_message(j_common_ptr cinfo) {
    auto* error = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, error->message);
    std::longjmp(error->jump, 1);
}

void exit_on_error(j_common_ptr cinfo) {
    fail_with_message(cinfo);
}

// Warnings are dropped, except those saying the data ran out: the rest of the image would be
// made up by the library.
void emit_message(j_common_ptr cinfo, int level) {
    if (level != -1) return;
    const int code = cinfo->err->msg_code;
    if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) fail_with_message(cinfo);
}

void limit_scans(j_common_ptr cinfo) {
    auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (dinfo->is_decompressor && dinfo->input_scan_number > kMaxScans) {
        auto* error = reinterpret_cast<JpegError*>(cinfo->err);
        std::snprintf(error->message, sizeof error->message, "more than %d scans", kMaxScans);
        std::longjmp(error->jump, 1);
    }
}

struct Decompressor {
    const JpegFunctions& jpeg;
    jpeg_decompress_struct cinfo{};
    JpegError error{};
    jpeg_progress_mgr progress{};
    explicit Decompressor(const JpegFunctions& functions) : jpeg(functions) {
        cinfo.err = jpeg.std_error(&error.manager);
        error.manager.error_exit = exit_on_error;
        error.manager.emit_message = emit_message;
        jpeg.create_decompress(&cinfo, JPEG_LIB_VERSION, sizeof cinfo);
        progress.progress_monitor = limit_scans;
        cinfo.progress = &progress;
    }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
    ~Decompressor() { jpeg.destroy_decompress(&cinfo); }
};

// Runs `step`, which calls into libjpeg; false when libjpeg failed. `step` holds only trivially
// destructible locals, as the failure jumps out of it.
template <class Step>
bool guarded(Decompressor& d, Step&& step) {
    if (setjmp(d.error.jump) != 0) return false;
    step();
    return true;
}

ContextError library_error(const Decompressor& d) {
    return format_error(kName, d.error.message);
}

std::uint8_t product255(unsigned a, unsigned b) {
    return static_cast<std::uint8_t>((a * b + 127) / 255);
}

// CMYK to RGB: R = (1 - C)(1 - K). Adobe files store the inks inverted (255 means no ink).
void cmyk_row_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb, std::uint32_t width,
                     bool inverted) {
    for (std::uint32_t x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
        unsigned c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        rgb[0] = product255(c, k);
        rgb[1] = product255(m, k);
        rgb[2] = product255(y, k);
    }
}

bool is_frame_marker(std::uint8_t m) {
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// The size test on the file's own frame header, found by walking the marker segments before
// libjpeg reads them: libjpeg refuses sides above 65500 pixels before its caller could test
// the size. Greyscale is one component; everything else is delivered as RGB. A file whose
// segments do not lead to a frame header is left to libjpeg.
Status admit_frame_header(const std::vector<std::uint8_t>& bytes) {
    const std::size_t size = bytes.size();
    if (size < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return success();
    std::size_t at = 2;
    while (at + 4 <= size) {
        if (bytes[at] != 0xFF) return success();
        const std::uint8_t marker = bytes[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
            at += 2;
            continue;
        }
        if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return success();
        const std::size_t length = std::size_t{bytes[at + 2]} << 8 | bytes[at + 3];
        if (length < 2 || length > size - at - 2) return success();
        if (is_frame_marker(marker)) {
            if (length < 8) return success();
            const std::uint8_t* f = bytes.data() + at + 4;
            const std::uint32_t height = std::uint32_t{f[1]} << 8 | f[2];
            const std::uint32_t width = std::uint32_t{f[3]} << 8 | f[4];
            const PixelLayout layout = f[5] == 1 ? PixelLayout::L8 : PixelLayout::Rgb8;
            auto allowance = admit_decoded_size(width, height, layout);
            MORVEX_TRY(allowance);
            return success();
        }
        at += 2 + length;
    }
    return success();
}

}  // namespace

Result<DecodedImage> decode_jpeg(ImageFile& file) {
    auto read = read_to_end(file);
    MORVEX_TRY(read);
    const std::vector<std::uint8_t>& bytes = read.value();
    if (bytes.empty()) return format_error(kName, "the file is empty");
    MORVEX_TRY(admit_frame_header(bytes));
    auto functions = jpeg_functions();
    MORVEX_TRY(functions);
    const JpegFunctions& jpeg = *functions.value();

    Decompressor d(jpeg);
    jpeg_decompress_struct* cinfo = &d.cinfo;
    if (!guarded(d, [&] {
            jpeg.mem_src(cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
            jpeg.read_header(cinfo, TRUE);
        })) {
        return library_error(d);
    }

    const bool grey = cinfo->jpeg_color_space == JCS_GRAYSCALE;
    const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
    const PixelLayout layout = grey ? PixelLayout::L8 : PixelLayout::Rgb8;
    const std::uint32_t width = cinfo->image_width;
    const std::uint32_t height = cinfo->image_height;
    auto allowance = admit_decoded_size(width, height, layout);
    MORVEX_TRY(allowance);
    if (width == 0 || height == 0) return bad_dimensions();

    cinfo->out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
    // libjpeg reads 0 as "no limit"; an allowance of 0 still leaves one byte.
    cinfo->mem->max_memory_to_use =
        static_cast<long>(std::max<std::uint64_t>(allowance.value(), 1));
    if (!guarded(d, [&] { jpeg.start_decompress(cinfo); })) return library_error(d);
    if (cinfo->output_width != width || cinfo->output_height != height ||
        cinfo->output_components != static_cast<int>(cmyk ? 4 : samples_per_pixel(layout))) {
        return bad_dimensions();
    }

    const std::size_t stride = std::size_t{width} * samples_per_pixel(layout);
    DecodedImage image{width, height, layout,
                       uninitialised_bytes(decoded_size(width, height, layout))};
    std::vector<std::uint8_t> cmyk_row(cmyk ? std::size_t{width} * 4 : 0);
    const bool inverted = cinfo->saw_Adobe_marker;
    std::uint8_t* out = image.data.data();
    std::uint8_t* cmyk_data = cmyk_row.data();
    if (!guarded(d, [&] {
            while (cinfo->output_scanline < cinfo->output_height) {
                std::uint8_t* row = out + std::size_t{cinfo->output_scanline} * stride;
                JSAMPROW target = cmyk ? cmyk_data : row;
                if (jpeg.read_scanlines(cinfo, &target, 1) != 1) break;
                if (cmyk) cmyk_row_to_rgb(cmyk_data, row, width, inverted);
            }
        })) {
        return library_error(d);
    }
    if (cinfo->output_scanline < cinfo->output_height) {
        return format_error(kName, "the image data ends early");
    }
    // Reads on to the end-of-image marker, so a file cut short after its last row fails too.
    if (!guarded(d, [&] { jpeg.finish_decompress(cinfo); })) return library_error(d);
    return image;
}

}  // namespace morvex
