// TIFF through libtiff, first page only. Grey (1 to 8 and 16 bits, 32-bit float), RGB (8 and
// 16 bits, 32-bit float) and palette images are read sample by sample, in strips or tiles,
// contiguous or planar, with an optional alpha channel kept straight (associated alpha is
// divided out). Other photometric interpretations without alpha (CMYK, YCbCr, CIE L*a*b*,
// ...) go through libtiff's RGBA reader. libtiff's messages are captured, never printed.

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "front_end/decoders/decoder_library.hpp"
#include "front_end/decoders/decoders.hpp"

namespace morvex {
namespace {

constexpr const char* kName = "Tiff";
// Given to libtiff as the file's name, which libtiff passes back as the module of some messages.
// message_text compares against it to leave that prefix out, so both uses must share this one
// constant.
constexpr const char* kStreamName = "image";

// The functions of libtiff this decoder calls.
struct TiffFunctions {
    // Taking each type from the libtiff header keeps the pointers in step with its declarations,
    // including the variadic ones such as TIFFGetField.
    decltype(&TIFFOpenOptionsAlloc) options_alloc;
    decltype(&TIFFOpenOptionsFree) options_free;
    decltype(&TIFFOpenOptionsSetMaxSingleMemAlloc) options_set_max_single_mem_alloc;
    decltype(&TIFFOpenOptionsSetErrorHandlerExtR) options_set_error_handler;
    decltype(&TIFFOpenOptionsSetWarningHandlerExtR) options_set_warning_handler;
    decltype(&TIFFClientOpenExt) client_open;
    decltype(&TIFFClose) close;
    decltype(&TIFFGetField) get_field;
    decltype(&TIFFGetFieldDefaulted) get_field_defaulted;
    decltype(&TIFFSetField) set_field;
    decltype(&TIFFScanlineSize64) scanline_size;
    decltype(&TIFFIsTiled) is_tiled;
    decltype(&TIFFNumberOfStrips) number_of_strips;
    decltype(&TIFFReadEncodedStrip) read_encoded_strip;
    decltype(&TIFFReadTile) read_tile;
    decltype(&TIFFRGBAImageOK) rgba_image_ok;
    decltype(&TIFFReadRGBAImageOriented) read_rgba_image;
};

// Fills the table one pointer at a time. A function added to TiffFunctions needs a line here as
// well, or its pointer stays unset when the decoder calls it.
Status bind_tiff(const SharedLibrary& library, TiffFunctions& f) {
    MORVEX_BIND(library, f.options_alloc, TIFFOpenOptionsAlloc);
    MORVEX_BIND(library, f.options_free, TIFFOpenOptionsFree);
    MORVEX_BIND(library, f.options_set_max_single_mem_alloc, TIFFOpenOptionsSetMaxSingleMemAlloc);
    MORVEX_BIND(library, f.options_set_error_handler, TIFFOpenOptionsSetErrorHandlerExtR);
    MORVEX_BIND(library, f.options_set_warning_handler, TIFFOpenOptionsSetWarningHandlerExtR);
    MORVEX_BIND(library, f.client_open, TIFFClientOpenExt);
    MORVEX_BIND(library, f.close, TIFFClose);
    MORVEX_BIND(library, f.get_field, TIFFGetField);
    MORVEX_BIND(library, f.get_field_defaulted, TIFFGetFieldDefaulted);
    MORVEX_BIND(library, f.set_field, TIFFSetField);
    MORVEX_BIND(library, f.scanline_size, TIFFScanlineSize64);
    MORVEX_BIND(library, f.is_tiled, TIFFIsTiled);
    MORVEX_BIND(library, f.number_of_strips, TIFFNumberOfStrips);
    MORVEX_BIND(library, f.read_encoded_strip, TIFFReadEncodedStrip);
    MORVEX_BIND(library, f.read_tile, TIFFReadTile);
    MORVEX_BIND(library, f.rgba_image_ok, TIFFRGBAImageOK);
    MORVEX_BIND(library, f.read_rgba_image, TIFFReadRGBAImageOriented);
    return success();
}

Result<const TiffFunctions*> tiff_functions() {
    // A function-local static is initialised once, even with several threads decoding, so the
    // library is loaded on the first TIFF and the outcome, failure included, is kept for later
    // calls.
    static const auto loaded = load_library(MORVEX_SONAME_TIFF, bind_tiff);
    return decoder_functions(kName, loaded);
}

// The encoded file as libtiff's I/O callbacks see it. It does not own the bytes: decode_tiff keeps
// them, and this object, alive until the TIFF handle is closed.
struct MemoryStream {
    const std::uint8_t* data;
    std::uint64_t size;
    std::uint64_t pos = 0;
};

// Reads what is left when less than count remains: with size 100 and pos 90, a request for 20
// gives 10. At or past the end it gives 0, and testing pos first keeps size - pos from wrapping.
tmsize_t read_proc(thandle_t handle, void* out, tmsize_t count) {
    auto* s = static_cast<MemoryStream*>(handle);
    if (count <= 0 || s->pos >= s->size) return 0;
    const std::uint64_t n =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(count), s->size - s->pos);
    std::memcpy(out, s->data + s->pos, n);
    s->pos += n;
    return static_cast<tmsize_t>(n);
}

// The file is opened for reading only, so a write is reported as a failure.
tmsize_t write_proc(thandle_t, void*, tmsize_t) {
    return -1;
}

// A whence other than SEEK_CUR or SEEK_END counts from the start. The position may land past the
// end, where read_proc then returns 0; only a sum that would overflow 64 bits is refused, with pos
// left as it was.
toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
    auto* s = static_cast<MemoryStream*>(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = s->pos;
    if (whence == SEEK_END) base = s->size;
    if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
    s->pos = base + offset;
    return s->pos;
}

// Nothing to release here: the bytes belong to decode_tiff, not to the handle.
int close_proc(thandle_t) {
    return 0;
}

toff_t size_proc(thandle_t handle) {
    return static_cast<MemoryStream*>(handle)->size;
}

// Offers the whole file as one mapping, so libtiff can take data straight from memory instead of
// copying it through read_proc.
int map_proc(thandle_t handle, void** base, toff_t* size) {
    auto* s = static_cast<MemoryStream*>(handle);
    *base = const_cast<std::uint8_t*>(s->data);  // read-only use: the file is opened "r"
    *size = s->size;
    return 1;
}

// The mapping is the caller's own buffer, so there is nothing to undo.
void unmap_proc(thandle_t, void*, toff_t) {}

// Filled by on_error and on_warning through the user pointer set in open_tiff. Both strings keep
// the first message only, as later ones tend to follow from it; an empty string means none came.
struct Messages {
    std::string first_error;
    // The first warning that the data ended before the image or a row did. libtiff's codecs
    // fill the missing pixels themselves and may still report success; the image is refused.
    std::string data_ended;
};

// Formats a libtiff message, cut to 511 characters by vsnprintf if longer. The module name goes in
// front unless it is absent or just the stream name, which would tell the user nothing.
std::string message_text(const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    if (module != nullptr && *module != '\0' && std::strcmp(module, kStreamName) != 0) {
        return std::string(module) + ": " + text;
    }
    return text;
}

int on_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* messages = static_cast<Messages*>(user);
    if (messages->first_error.empty()) messages->first_error = message_text(module, format, args);
    // A non-zero return tells libtiff the message is dealt with, so it does not go on to the
    // global handler, which could print it.
    return 1;
}

// "Premature EOF" (the data) and "Premature EOL" (a row) from the fax codecs, "Premature end of
// JPEG file" and "premature end of data segment" from the JPEG library.
bool says_data_ended(const std::string& text) {
    // Lowered by hand for ASCII letters, so the match does not depend on the process locale.
    std::string lowered = text;
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const char* sign : {"premature eof", "premature eol", "premature end"}) {
        if (lowered.find(sign) != std::string::npos) return true;
    }
    return false;
}

// Other warnings (unknown tags, odd but readable fields) are dropped.
int on_warning(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* messages = static_cast<Messages*>(user);
    // Once a sign of ended data is kept, later warnings are not even formatted.
    if (!messages->data_ended.empty()) return 1;
    std::string text = message_text(module, format, args);
    if (says_data_ended(text)) messages->data_ended = std::move(text);
    return 1;
}

// libtiff is loaded at run time, so the deleter carries the function pointer instead of naming
// TIFFOpenOptionsFree, which would need linking. TiffCloser does the same for TIFFClose.
struct OptionsDeleter {
    decltype(&TIFFOpenOptionsFree) options_free;
    void operator()(TIFFOpenOptions* options) const { options_free(options); }
};
struct TiffCloser {
    decltype(&TIFFClose) close;
    void operator()(TIFF* tif) const { close(tif); }
};

// Picks the most telling text: libtiff's first error, then a warning that the data ended, then the
// caller's own words when libtiff said nothing.
ContextError library_error(const Messages& messages, const char* fallback) {
    if (!messages.first_error.empty()) return format_error(kName, messages.first_error);
    if (!messages.data_ended.empty()) return format_error(kName, messages.data_ended);
    return format_error(kName, fallback);
}

// None also covers files whose first extra sample is of an unspecified kind: that sample is stored
// but not delivered.
enum class Alpha { None, Straight, Associated };

// What is stored and how it maps onto the delivered layout.
struct Plan {
    // RGB for JPEG-compressed YCbCr, as plan_for records what comes out of the codec and not the
    // tag in the file.
    std::uint16_t photometric = 0;
    std::uint16_t bits = 0;
    std::uint16_t samples = 0;  // per pixel in the file
    unsigned colours = 0;       // 1 (grey, palette) or 3 (RGB)
    Alpha alpha = Alpha::None;  // the sample after the colour samples
    bool is_float = false;
    bool planar = false;
    std::uint16_t sample_format = SAMPLEFORMAT_UINT;
    bool direct = false;  // read sample by sample; otherwise through libtiff's RGBA reader
    // Decides the size tests and the output buffer, so it must be final before decode_tiff calls
    // admit_decoded_size.
    PixelLayout layout = PixelLayout::Rgb8;
};

// The first directory's fields that decide the delivered layout; those left out of the file
// take the format's defaults.
struct Fields {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bits = 1;
    std::uint16_t samples = 1;
    std::uint16_t sample_format = SAMPLEFORMAT_UINT;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    // Only a placeholder, as the format gives this field no default: stored_fields and read_fields
    // both give up when the tag is absent.
    std::uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint16_t extra_count = 0;
    // Stays in force when the file has more samples than colours but does not say what the extra
    // ones are, so RGB with four samples and no ExtraSamples tag is taken to have straight alpha.
    std::uint16_t first_extra = EXTRASAMPLE_UNASSALPHA;  // the kind of the first extra sample
};

// Samples as stored, one plane for contiguous data, one per sample when planar.
struct Native {
    const std::uint8_t* data = nullptr;
    // Rounded up to whole bytes. It spans all samples of a pixel when contiguous and a single
    // sample when planar.
    std::uint64_t row_bytes = 0;
    std::uint64_t plane_bytes = 0;
};

// Names the kind of image in the messages for those that cannot be read.
std::string feature_of(const Plan& plan) {
    return "photometric interpretation " + std::to_string(plan.photometric) + " with " +
           std::to_string(plan.samples) + " samples of " + std::to_string(plan.bits) +
           " bits (sample format " + std::to_string(plan.sample_format) + ")";
}

// The layout for the directly read kinds, or nothing when libtiff's RGBA reader must be used.
bool plan_direct(Plan& plan) {
    const std::uint16_t sample_format = plan.sample_format;
    const bool grey =
        plan.photometric == PHOTOMETRIC_MINISBLACK || plan.photometric == PHOTOMETRIC_MINISWHITE;
    const bool alpha = plan.alpha != Alpha::None;
    if (sample_format == SAMPLEFORMAT_IEEEFP) {
        if (plan.bits != 32 || plan.photometric == PHOTOMETRIC_PALETTE) return false;
        plan.is_float = true;
        // Float grey is delivered in a three-channel layout, and convert repeats the one value in
        // each channel. Integer grey keeps its own one-channel layouts.
        plan.layout = alpha ? PixelLayout::Rgba32F : PixelLayout::Rgb32F;
        return grey || plan.photometric == PHOTOMETRIC_RGB;
    }
    if (sample_format != SAMPLEFORMAT_UINT) return false;
    if (grey) {
        if (plan.bits == 16) {
            plan.layout = alpha ? PixelLayout::La16 : PixelLayout::L16;
            return true;
        }
        // Depths of 1, 2 and 4 bits are widened to 8 by convert. Other depths, such as 12, return
        // false here and go to libtiff's reader.
        plan.layout = alpha ? PixelLayout::La8 : PixelLayout::L8;
        return plan.bits == 1 || plan.bits == 2 || plan.bits == 4 || plan.bits == 8;
    }
    if (plan.photometric == PHOTOMETRIC_PALETTE) {
        plan.layout = alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
        return plan.bits == 1 || plan.bits == 2 || plan.bits == 4 || plan.bits == 8;
    }
    if (plan.photometric == PHOTOMETRIC_RGB) {
        if (plan.bits == 16) {
            plan.layout = alpha ? PixelLayout::Rgba16 : PixelLayout::Rgb16;
            return true;
        }
        plan.layout = alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
        return plan.bits == 8;
    }
    return false;
}

// JPEG-compressed YCbCr, which libtiff's JPEG codec converts to RGB itself.
bool converts_to_rgb(const Fields& f) {
    return f.compression == COMPRESSION_JPEG && f.photometric == PHOTOMETRIC_YCBCR;
}

// How the stored samples map onto the delivered layout. Alpha is refused where only libtiff's
// RGBA reader could read the samples, as that reader does not keep it.
Result<Plan> plan_for(const Fields& f) {
    Plan plan;
    plan.bits = f.bits;
    plan.samples = f.samples;
    plan.sample_format = f.sample_format;
    // From here on such files count as RGB, so they take the direct path; read_fields must have
    // asked the codec for RGB for this to match the samples.
    plan.photometric = converts_to_rgb(f) ? std::uint16_t{PHOTOMETRIC_RGB} : f.photometric;
    plan.planar = f.planar == PLANARCONFIG_SEPARATE;
    switch (plan.photometric) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_PALETTE:
            plan.colours = 1;
            break;
        case PHOTOMETRIC_RGB:
        case PHOTOMETRIC_YCBCR:
        case PHOTOMETRIC_CIELAB:
        case PHOTOMETRIC_ICCLAB:
        case PHOTOMETRIC_ITULAB:
            plan.colours = 3;
            break;
        default:  // inks and the rest: what the extra samples leave
            // CMYK with 5 samples and 1 extra has 4 colours, so the fifth may be alpha. The
            // comparison keeps the subtraction from wrapping when a file declares more extra
            // samples than it has samples.
            plan.colours = plan.samples > f.extra_count ? plan.samples - f.extra_count : 1u;
            break;
    }
    // Only the first extra sample can become alpha; in an RGB image with 5 samples, sample 3 is
    // examined and sample 4 is passed over.
    const bool has_extra = plan.samples > plan.colours;
    if (has_extra) {
        plan.alpha = f.first_extra == EXTRASAMPLE_ASSOCALPHA   ? Alpha::Associated
                     : f.first_extra == EXTRASAMPLE_UNASSALPHA ? Alpha::Straight
                                                               : Alpha::None;
    }
    // Too few samples for the colours, such as RGB with 2, rules out direct reading, since convert
    // would fetch samples that are not there.
    plan.direct = plan.samples >= plan.colours && plan_direct(plan);
    if (!plan.direct) {
        if (has_extra && plan.alpha != Alpha::None) {
            return unsupported_feature(kName, feature_of(plan) + " and alpha");
        }
        plan.layout = PixelLayout::Rgba8;
    }
    return plan;
}

// The fields of the first directory read from the bytes themselves, classic or BigTIFF, for
// the size test before libtiff computes strip sizes of its own (which overflow for the largest
// sizes). Nothing when the directory cannot be read this way; libtiff then says what is wrong.
std::optional<Fields> stored_fields(const std::vector<std::uint8_t>& bytes) {
    const std::uint64_t size = bytes.size();
    // Sixteen bytes hold a full BigTIFF header, so the header reads below stay inside the buffer
    // without further tests.
    if (size < 16) return std::nullopt;
    // The first two bytes give the byte order: II for little-endian, MM for big-endian.
    const bool big_endian = bytes[0] == 'M';
    if ((bytes[0] != 'I' && bytes[0] != 'M') || bytes[1] != bytes[0]) return std::nullopt;
    // An unsigned number of n bytes at `at`, which the caller has checked lies in the file.
    auto number = [&](std::uint64_t at, unsigned n) {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i) {
            // Assembled byte by byte, so the host's own order and alignment do not matter: bytes
            // 01 02 give 258 in a big-endian file and 513 in a little-endian one.
            v |= std::uint64_t{bytes[at + i]} << 8 * (big_endian ? n - 1 - i : i);
        }
        return v;
    };
    const std::uint64_t version = number(2, 2);
    if (version != 42 && version != 43) return std::nullopt;
    const bool big = version == 43;
    const unsigned offset_bytes = big ? 8 : 4;  // also the size of an entry's value field
    // A BigTIFF header states its offset size, which must be 8, followed by a zero field.
    if (big && (number(4, 2) != 8 || number(6, 2) != 0)) return std::nullopt;
    const std::uint64_t directory = number(big ? 8 : 4, offset_bytes);
    const unsigned count_bytes = big ? 8 : 2;
    const std::uint64_t entry_bytes = big ? 20 : 12;
    // The first test must come first, as it keeps size - directory from wrapping when the offset
    // points past the end.
    if (directory > size || size - directory < count_bytes) return std::nullopt;
    const std::uint64_t entries = number(directory, count_bytes);
    // Dividing the room left, instead of multiplying the entry count, avoids overflow with a huge
    // 64-bit count. Once this holds, the fixed part of each entry in the loop lies inside the
    // file.
    if (entries > (size - directory - count_bytes) / entry_bytes) return std::nullopt;

    Fields f;
    bool have_width = false, have_height = false, have_photometric = false;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t entry = directory + count_bytes + i * entry_bytes;
        const std::uint64_t tag = number(entry, 2);
        const std::uint64_t type = number(entry + 2, 2);
        const std::uint64_t count = number(entry + 4, big ? 8 : 4);
        const std::uint64_t field = entry + (big ? 12 : 8);
        // Size of one value, for the unsigned integer types only. Entries of other types get 0 and
        // are skipped, leaving the default or the field marked as not found.
        const unsigned type_bytes = type == TIFF_BYTE    ? 1
                                    : type == TIFF_SHORT ? 2
                                    : type == TIFF_LONG  ? 4
                                    : type == TIFF_LONG8 ? 8
                                                         : 0;
        if (type_bytes == 0 || count == 0) continue;
        // The first value: in the entry when all of them fit, else where the entry points.
        std::uint64_t at = field;
        // In a classic file the value field has 4 bytes, so two SHORTs fit but the three bit
        // depths of an RGB image are stored elsewhere. For LONG8, 4 / 8 is 0, so even one value is
        // looked up through the offset.
        if (count > offset_bytes / type_bytes) {
            at = number(field, offset_bytes);
            if (at > size || size - at < type_bytes) return std::nullopt;
        }
        const std::uint64_t value = number(at, type_bytes);
        const bool fits16 = value <= UINT16_MAX;
        switch (tag) {
            case TIFFTAG_IMAGEWIDTH:
            case TIFFTAG_IMAGELENGTH:
                if (value > UINT32_MAX) return std::nullopt;
                (tag == TIFFTAG_IMAGEWIDTH ? f.width : f.height) =
                    static_cast<std::uint32_t>(value);
                (tag == TIFFTAG_IMAGEWIDTH ? have_width : have_height) = true;
                break;
            case TIFFTAG_BITSPERSAMPLE:
            case TIFFTAG_SAMPLESPERPIXEL:
            case TIFFTAG_SAMPLEFORMAT:
            case TIFFTAG_PLANARCONFIG:
            case TIFFTAG_PHOTOMETRIC:
            case TIFFTAG_COMPRESSION:
            case TIFFTAG_EXTRASAMPLES: {
                // These fields are 16 bits wide in Fields; a larger value would be cut to a
                // different, plausible one, so the whole attempt is given up.
                if (!fits16) return std::nullopt;
                const auto v = static_cast<std::uint16_t>(value);
                if (tag == TIFFTAG_BITSPERSAMPLE) f.bits = v;
                if (tag == TIFFTAG_SAMPLESPERPIXEL) f.samples = v;
                if (tag == TIFFTAG_SAMPLEFORMAT) f.sample_format = v;
                if (tag == TIFFTAG_PLANARCONFIG) f.planar = v;
                if (tag == TIFFTAG_PHOTOMETRIC) {
                    f.photometric = v;
                    have_photometric = true;
                }
                if (tag == TIFFTAG_COMPRESSION) f.compression = v;
                if (tag == TIFFTAG_EXTRASAMPLES) {
                    if (count > UINT16_MAX) return std::nullopt;
                    // Here the number of values matters as well as the first one: the count says
                    // how many samples are extra, the value what the first is.
                    f.extra_count = static_cast<std::uint16_t>(count);
                    f.first_extra = v;
                }
                break;
            }
            default:
                break;
        }
    }
    // Without a size or a photometric interpretation no layout can be planned. The other fields
    // have usable defaults.
    if (!have_width || !have_height || !have_photometric) return std::nullopt;
    return f;
}

// Fills out plane by plane and strip by strip, each strip decoded directly at its final place.
// Needs height above 0, which decode_tiff has checked, for the clamp and for height - 1.
Status read_strips(const TiffFunctions& lib, TIFF* tif, std::uint8_t* out, const Native& native,
                   std::uint32_t height, unsigned planes, const Messages& messages) {
    std::uint32_t rows_per_strip = height;
    lib.get_field_defaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    // A file without the tag gets a default of the largest 32-bit number, which becomes height
    // here: one strip for the plane. A stored 0 becomes 1, so the division below is defined.
    rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, height);
    // Rounds up without a sum that could overflow: 100 rows at 30 per strip give 99 / 30 + 1 = 4
    // strips, the last with 10 rows.
    const std::uint32_t strips_per_plane = (height - 1) / rows_per_strip + 1;
    // Multiplied in 64 bits, as strips times planes may exceed 32. With planar data the strips of
    // plane 1 follow those of plane 0, which the strip number passed below relies on.
    if (lib.number_of_strips(tif) < std::uint64_t{strips_per_plane} * planes) {
        return format_error(kName, "too few strips for the image");
    }
    for (unsigned plane = 0; plane < planes; ++plane) {
        for (std::uint32_t s = 0; s < strips_per_plane; ++s) {
            const std::uint32_t first = s * rows_per_strip;
            const std::uint32_t rows = std::min(rows_per_strip, height - first);
            const std::uint64_t expected = std::uint64_t{rows} * native.row_bytes;
            std::uint8_t* dst = out + plane * native.plane_bytes + first * native.row_bytes;
            const tmsize_t got = lib.read_encoded_strip(tif, plane * strips_per_plane + s, dst,
                                                        static_cast<tmsize_t>(expected));
            if (got < 0) return library_error(messages, "a strip cannot be read");
            // A short strip would leave part of the output unwritten, and for in-place reading
            // that buffer starts uninitialised.
            if (static_cast<std::uint64_t>(got) != expected) {
                return format_error(kName, "a strip holds too few rows");
            }
        }
    }
    return success();
}

// Decodes each tile into a scratch buffer and copies the part inside the image to its place. A
// scratch tile is needed because tiles at the right and bottom edges are stored full size, padding
// included.
Status read_tiles(const TiffFunctions& lib, TIFF* tif, std::uint8_t* out, const Native& native,
                  std::uint32_t width, std::uint32_t height, unsigned planes, unsigned pixel_bits,
                  std::uint64_t allowance, const Messages& messages) {
    std::uint32_t tile_width = 0, tile_height = 0;
    if (!lib.get_field(tif, TIFFTAG_TILEWIDTH, &tile_width) ||
        !lib.get_field(tif, TIFFTAG_TILELENGTH, &tile_height) || tile_width == 0 ||
        tile_height == 0) {
        return format_error(kName, "invalid tile size");
    }
    // The next tile's pixels must start on a byte for memcpy to place them. Tiles 12 pixels wide
    // at 1 bit would put the second one at bit 12, in the middle of a byte.
    if ((std::uint64_t{tile_width} * pixel_bits) % 8 != 0) {
        return unsupported_feature(kName, "tiles whose rows do not end on a byte");
    }
    const std::uint64_t tile_row_bytes = (std::uint64_t{tile_width} * pixel_bits + 7) / 8;
    const std::uint64_t tile_bytes = tile_row_bytes * tile_height;
    // The scratch tile counts against the working memory left after the stored samples, and is
    // tested before it is allocated.
    if (tile_bytes > allowance) return memory_limit_exceeded();
    std::vector<std::uint8_t> tile(tile_bytes);
    for (unsigned plane = 0; plane < planes; ++plane) {
        // The counters are 64-bit so that adding a tile size to a position near the 32-bit limit
        // cannot wrap and restart the loop.
        for (std::uint64_t y = 0; y < height; y += tile_height) {
            for (std::uint64_t x = 0; x < width; x += tile_width) {
                const tmsize_t got = lib.read_tile(tif, tile.data(), static_cast<std::uint32_t>(x),
                                                   static_cast<std::uint32_t>(y), 0,
                                                   static_cast<std::uint16_t>(plane));
                if (got < 0) return library_error(messages, "a tile cannot be read");
                if (static_cast<std::uint64_t>(got) != tile_bytes) {
                    return format_error(kName, "a tile holds too little data");
                }
                // For an image 100 pixels wide with tiles of 64 at 24 bits, the second tile has x
                // = 64: 36 columns, 108 bytes copied, placed 192 bytes into the row.
                const std::uint64_t columns = std::min<std::uint64_t>(tile_width, width - x);
                const std::uint64_t copy = (columns * pixel_bits + 7) / 8;
                const std::uint64_t offset = x * pixel_bits / 8;
                const std::uint64_t rows = std::min<std::uint64_t>(tile_height, height - y);
                std::uint8_t* dst =
                    out + plane * native.plane_bytes + y * native.row_bytes + offset;
                for (std::uint64_t r = 0; r < rows; ++r) {
                    std::memcpy(dst + r * native.row_bytes, tile.data() + r * tile_row_bytes, copy);
                }
            }
        }
    }
    return success();
}

// One stored sample as an unsigned number (1 to 16 bits) or a float.
struct SampleReader {
    const Native& native;
    const Plan& plan;

    // Start of row y in the given plane. For contiguous data the plane must be 0, as plane_bytes
    // already covers the whole image.
    const std::uint8_t* at(std::uint64_t y, unsigned plane) const {
        return native.data + plane * native.plane_bytes + y * native.row_bytes;
    }
    // Sample s of pixel x in row `row` (the row of plane 0 when planar).
    std::uint64_t index(std::uint64_t x, unsigned s) const {
        return plan.planar ? x : x * plan.samples + s;
    }
    unsigned integer(const std::uint8_t* row, std::uint64_t i) const {
        switch (plan.bits) {
            case 8:
                return row[i];
            case 16: {
                std::uint16_t v;
                // Copied with memcpy as the row may not be aligned. The value needs no swapping,
                // since libtiff has put multi-byte samples into the host's order while decoding.
                std::memcpy(&v, row + 2 * i, 2);
                return v;
            }
            default: {
                // For 1, 2 and 4 bits, packed from the high end of each byte. Sample 5 at 2 bits
                // starts at bit 10: byte 1, shift 8 - 2 - 2 = 4, mask 3. These depths divide 8, so
                // a sample does not straddle two bytes.
                const std::uint64_t bit = i * plan.bits;
                const unsigned shift = 8 - plan.bits - static_cast<unsigned>(bit % 8);
                return (row[bit / 8] >> shift) & ((1u << plan.bits) - 1);
            }
        }
    }
    float real(const std::uint8_t* row, std::uint64_t i) const {
        float v;
        std::memcpy(&v, row + 4 * i, 4);
        return v;
    }
};

template <class T>
void store(std::uint8_t* out, unsigned channel, T value) {
    std::memcpy(out + channel * sizeof(T), &value, sizeof(T));
}

// One 8-bit entry per possible index, 2 to the power of the bit depth in each table, so an index
// masked to that depth needs no range test.
struct Palette {
    std::vector<std::uint8_t> red, green, blue;
};

// Colour-map entries are 16-bit; old writers stored 8-bit values, which are taken as they are.
Result<Palette> read_palette(const TiffFunctions& lib, TIFF* tif, unsigned bits) {
    std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    // libtiff lends the three tables and keeps owning them; the entries are copied below.
    if (!lib.get_field(tif, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b) {
        return format_error(kName, "the palette image has no colour map");
    }
    const std::size_t count = std::size_t{1} << bits;
    // One entry of 256 or more in any table marks the whole map as 16-bit. The decision covers all
    // three tables together, so that the channels keep a common scale.
    bool eight_bit = true;
    for (std::size_t i = 0; i < count; ++i)
        eight_bit = eight_bit && r[i] < 256 && g[i] < 256 && b[i] < 256;
    auto narrow = [&](std::uint16_t v) {
        // Rounds to nearest: 65535 becomes 255 and 32768 becomes 128.
        return static_cast<std::uint8_t>(eight_bit ? v : (v * 255u + 32767u) / 65535u);
    };
    Palette palette;
    for (std::size_t i = 0; i < count; ++i) {
        palette.red.push_back(narrow(r[i]));
        palette.green.push_back(narrow(g[i]));
        palette.blue.push_back(narrow(b[i]));
    }
    return palette;
}

// Stored samples to the delivered layout, row by row.
void convert(const Native& native, const Plan& plan, const Palette& palette, DecodedImage& image) {
    const SampleReader reader{native, plan};
    const unsigned out_bytes = bytes_per_pixel(image.layout);
    const bool invert = plan.photometric == PHOTOMETRIC_MINISWHITE;
    // The largest stored value, used to invert and to scale. The test for 16 and more also keeps
    // the shift from reaching 32 for float images, which do not use the number.
    const unsigned max = plan.bits >= 16 ? 65535u : (1u << plan.bits) - 1;
    const bool palette_image = plan.photometric == PHOTOMETRIC_PALETTE;
    const bool wide = plan.bits == 16;
    std::uint8_t* out = image.data.data();
    for (std::uint64_t y = 0; y < image.height; ++y) {
        // The output pointer moves in the loop header, so the continue statements below still
        // advance it.
        for (std::uint64_t x = 0; x < image.width; ++x, out += out_bytes) {
            // Planar data has a row per sample in separate planes; contiguous data has one row,
            // and index finds the sample within it.
            auto row_of = [&](unsigned s) { return reader.at(y, plan.planar ? s : 0); };
            if (plan.is_float) {
                float c[3] = {0.0f, 0.0f, 0.0f};
                for (unsigned s = 0; s < plan.colours; ++s) {
                    c[s] = reader.real(row_of(s), reader.index(x, s));
                    // Min-is-white counts down from white; for floats white is taken as 0.0 and
                    // black as 1.0. Alpha is not inverted.
                    if (invert) c[s] = 1.0f - c[s];
                }
                for (unsigned ch = 0; ch < 3; ++ch) store(out, ch, c[plan.colours == 3 ? ch : 0]);
                if (plan.alpha != Alpha::None) {
                    store(out, 3, reader.real(row_of(plan.colours), reader.index(x, plan.colours)));
                }
                continue;
            }
            unsigned c[3] = {0, 0, 0};
            for (unsigned s = 0; s < plan.colours; ++s) {
                c[s] = reader.integer(row_of(s), reader.index(x, s));
                // A 4-bit value of 3 becomes 15 - 3 = 12, which is delivered as 12 * 255 / 15 =
                // 204.
                if (invert) c[s] = max - c[s];
            }
            unsigned a = 0;
            if (plan.alpha != Alpha::None) {
                a = reader.integer(row_of(plan.colours), reader.index(x, plan.colours));
            }
            if (palette_image) {
                // The stored value is an index, so it is looked up unscaled, while the alpha
                // sample beside it is an ordinary amount and is scaled from the stored depth.
                store<std::uint8_t>(out, 0, palette.red[c[0]]);
                store<std::uint8_t>(out, 1, palette.green[c[0]]);
                store<std::uint8_t>(out, 2, palette.blue[c[0]]);
                if (plan.alpha != Alpha::None)
                    store(out, 3, static_cast<std::uint8_t>(a * 255u / max));
                continue;
            }
            // Colour channels in the output, which for grey is 1 and for RGB 3. Alpha then goes
            // right after them.
            const unsigned channels = samples_per_pixel(image.layout) - (plan.alpha != Alpha::None);
            for (unsigned ch = 0; ch < channels; ++ch) {
                const unsigned v = c[plan.colours == 3 ? ch : 0];
                if (wide) {
                    store(out, ch, static_cast<std::uint16_t>(v));
                } else {
                    // The division is exact for the depths that come here, as 1, 3, 15 and 255 all
                    // divide 255: a 2-bit 2 gives 170, and 8-bit values are unchanged.
                    store(out, ch, static_cast<std::uint8_t>(v * 255u / max));
                }
            }
            if (plan.alpha != Alpha::None) {
                if (wide) {
                    store(out, channels, static_cast<std::uint16_t>(a));
                } else {
                    store(out, channels, static_cast<std::uint8_t>(a * 255u / max));
                }
            }
        }
    }
}

// Associated (premultiplied) alpha to straight alpha, in place.
void demultiply(DecodedImage& image) {
    const unsigned n = samples_per_pixel(image.layout);
    const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
    std::uint8_t* p = image.data.data();
    for (std::uint64_t i = 0; i < pixels; ++i) {
        if (image.layout == PixelLayout::Rgba32F) {
            float v[4];
            std::memcpy(v, p, 16);
            // Float colours are not capped, so a colour greater than its alpha comes out above
            // 1.0.
            for (unsigned c = 0; c < 3; ++c) v[c] = v[3] > 0.0f ? v[c] / v[3] : 0.0f;
            std::memcpy(p, v, 16);
            p += 16;
        } else if (n == 4 && bytes_per_pixel(image.layout) == 8) {
            std::uint16_t v[4];
            std::memcpy(v, p, 8);
            for (unsigned c = 0; c < 3; ++c) {
                // Rounded, and capped for colours greater than their alpha. The sum fits 32 bits
                // unsigned: 65535 * 65535 + 32767 is 4294868992, just below 4294967296.
                v[c] = v[3] == 0 ? 0
                                 : static_cast<std::uint16_t>(std::min<std::uint32_t>(
                                       65535u, (v[c] * 65535u + v[3] / 2u) / v[3]));
            }
            std::memcpy(p, v, 8);
            p += 8;
        } else if (image.layout == PixelLayout::La16) {
            std::uint16_t v[2];
            std::memcpy(v, p, 4);
            v[0] = v[1] == 0 ? 0
                             : static_cast<std::uint16_t>(std::min<std::uint32_t>(
                                   65535u, (v[0] * 65535u + v[1] / 2u) / v[1]));
            std::memcpy(p, v, 4);
            p += 4;
        } else {
            // The 8-bit layouts, grey or RGB with alpha. Colour 64 at alpha 128 gives (64 * 255 +
            // 64) / 128 = 128; colour 200 at alpha 100 would give 510 and is capped at 255.
            const unsigned a = p[n - 1];
            for (unsigned c = 0; c + 1 < n; ++c) {
                p[c] = a == 0
                           ? 0
                           : static_cast<std::uint8_t>(std::min(255u, (p[c] * 255u + a / 2) / a));
            }
            p += n;
        }
    }
}

// Photometric interpretations libtiff converts itself, delivered as RGBA with opaque alpha.
Result<DecodedImage> read_through_rgba(const TiffFunctions& lib, TIFF* tif, std::uint32_t width,
                                       std::uint32_t height, const std::string& feature,
                                       const Messages& messages) {
    char reason[1024] = "";
    // Asks first whether libtiff can convert this kind, so that an unsupported image is told apart
    // from a damaged one and no buffer is allocated for it.
    if (!lib.rgba_image_ok(tif, reason)) return unsupported_feature(kName, feature);
    DecodedImage image{width, height, PixelLayout::Rgba8,
                       zeroed_bytes(decoded_size(width, height, PixelLayout::Rgba8))};
    auto* raster = reinterpret_cast<std::uint32_t*>(image.data.data());
    // The top-left orientation asks for rows from the top, as the decoded image has them;
    // libtiff's plain reader puts the bottom row first. The final 1 makes it stop at the first
    // error instead of going on with part of the image.
    if (!lib.read_rgba_image(tif, width, height, raster, ORIENTATION_TOPLEFT, 1)) {
        return library_error(messages, "the image cannot be read");
    }
    std::uint8_t* p = image.data.data();
    for (std::uint64_t i = 0, n = std::uint64_t{width} * height; i < n; ++i, p += 4) {
        // libtiff packs a pixel into a 32-bit number with red in the low byte. Taking it apart
        // with libtiff's macros and writing single bytes gives R, G, B, A order on hosts of either
        // byte order. Each pixel is copied out before its own 4 bytes are overwritten.
        std::uint32_t packed;
        std::memcpy(&packed, p, 4);
        p[0] = static_cast<std::uint8_t>(TIFFGetR(packed));
        p[1] = static_cast<std::uint8_t>(TIFFGetG(packed));
        p[2] = static_cast<std::uint8_t>(TIFFGetB(packed));
        p[3] = static_cast<std::uint8_t>(TIFFGetA(packed));
    }
    return image;
}

// The size test on the first directory as the bytes state it, before libtiff computes strip
// sizes of its own (which overflow for the largest sizes).
Status admit_stored_size(const std::vector<std::uint8_t>& bytes) {
    if (const std::optional<Fields> stored = stored_fields(bytes)) {
        if (auto plan = plan_for(*stored)) {
            auto allowance = admit_decoded_size(stored->width, stored->height, plan.value().layout);
            MORVEX_TRY(allowance);
        }
    }
    return success();
}

using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// libtiff reading `stream`, its messages kept in `messages` and no single allocation above the
// decoded-size allowance. Both must outlive the handle.
Result<TiffHandle> open_tiff(const TiffFunctions& lib, MemoryStream& stream, Messages& messages) {
    // libtiff copies the options into the handle; they are released once it is open.
    std::unique_ptr<TIFFOpenOptions, OptionsDeleter> options(lib.options_alloc(),
                                                             OptionsDeleter{lib.options_free});
    // A null result from the allocator is treated as being out of memory.
    if (!options) throw std::bad_alloc();
    lib.options_set_max_single_mem_alloc(options.get(),
                                         static_cast<tmsize_t>(kDecodedSizeAllowance));
    // The handlers go in through the options, before opening, so that messages from reading the
    // header and the first directory are captured too. They belong to this handle alone, not to
    // the whole process.
    lib.options_set_error_handler(options.get(), on_error, &messages);
    lib.options_set_warning_handler(options.get(), on_warning, &messages);
    TiffHandle tif(lib.client_open(kStreamName, "r", &stream, read_proc, write_proc, seek_proc,
                                   close_proc, size_proc, map_proc, unmap_proc, options.get()),
                   TiffCloser{lib.close});
    // A null handle is not passed to the closer, and by now on_error has usually recorded why the
    // file was refused.
    if (!tif) return library_error(messages, "not a TIFF file");
    return tif;
}

// The first directory's fields as libtiff reads them. JPEG-compressed YCbCr is set to come out
// of libtiff's JPEG codec as RGB.
Result<Fields> read_fields(const TiffFunctions& lib, TIFF* tif) {
    // Starts from the format's defaults, so a field libtiff does not report keeps a usable value.
    Fields fields;
    if (!lib.get_field(tif, TIFFTAG_IMAGEWIDTH, &fields.width) ||
        !lib.get_field(tif, TIFFTAG_IMAGELENGTH, &fields.height)) {
        return format_error(kName, "the image size is missing");
    }
    // TIFFGetField is variadic and writes through the pointer unchecked, so each member must have
    // exactly the width libtiff uses for the tag: 32 bits for the image size, 16 for these.
    lib.get_field_defaulted(tif, TIFFTAG_BITSPERSAMPLE, &fields.bits);
    lib.get_field_defaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &fields.samples);
    lib.get_field_defaulted(tif, TIFFTAG_SAMPLEFORMAT, &fields.sample_format);
    lib.get_field_defaulted(tif, TIFFTAG_PLANARCONFIG, &fields.planar);
    if (!lib.get_field(tif, TIFFTAG_PHOTOMETRIC, &fields.photometric)) {
        return format_error(kName, "the photometric interpretation is missing");
    }
    lib.get_field_defaulted(tif, TIFFTAG_COMPRESSION, &fields.compression);
    std::uint16_t* extra_types = nullptr;
    // libtiff returns a count and a pointer to its own array, which is read here while the handle
    // is open and not kept.
    lib.get_field_defaulted(tif, TIFFTAG_EXTRASAMPLES, &fields.extra_count, &extra_types);
    if (fields.extra_count > 0 && extra_types) fields.first_extra = extra_types[0];
    // Must happen before the scanline size is asked for or any data is read, as it changes what
    // the codec puts out and the size of a row.
    if (converts_to_rgb(fields)) lib.set_field(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    return fields;
}

// The kinds read sample by sample: the stored samples, in strips or tiles, then converted to
// the delivered layout unless they already are it. `allowance` is the working memory left.
Result<DecodedImage> read_direct(const TiffFunctions& lib, TIFF* tif, const Plan& plan,
                                 std::uint32_t width, std::uint32_t height, std::uint64_t allowance,
                                 const Messages& messages) {
    const unsigned planes = plan.planar ? plan.samples : 1;
    // Bits from one pixel to the next within a plane: 24 for contiguous 8-bit RGB, 8 when it is
    // planar.
    const unsigned pixel_bits = plan.bits * (plan.planar ? 1u : plan.samples);
    Native native;
    // Rows end on a byte: 10 pixels at 1 bit take 2 bytes.
    native.row_bytes = (std::uint64_t{width} * pixel_bits + 7) / 8;
    native.plane_bytes = native.row_bytes * height;
    // All offsets rest on row_bytes, so it must agree with libtiff's own figure; a codec that puts
    // out another row size is refused before any data is read.
    if (!plan.planar && native.row_bytes != static_cast<std::uint64_t>(lib.scanline_size(tif))) {
        return format_error(kName, "unexpected scanline size");
    }
    // Stored samples that already are the delivered layout are read straight into it.
    const bool in_place = !plan.planar && plan.photometric != PHOTOMETRIC_MINISWHITE &&
                          plan.photometric != PHOTOMETRIC_PALETTE && plan.bits >= 8 &&
                          plan.samples == samples_per_pixel(plan.layout);
    // Left uninitialised to save a pass over the memory. A returned image is fully written, since
    // short strips and tiles are errors and convert stores each pixel.
    DecodedImage image{width, height, plan.layout,
                       uninitialised_bytes(decoded_size(width, height, plan.layout))};
    std::uint64_t working = allowance;
    std::vector<std::uint8_t> stored;
    std::uint8_t* target = image.data.data();
    if (!in_place) {
        const std::uint64_t stored_bytes = native.plane_bytes * planes;
        // Tested before the resize, and then taken off, so that read_tiles sees only what remains
        // for its scratch tile.
        if (stored_bytes > working) return memory_limit_exceeded();
        working -= stored_bytes;
        stored.resize(stored_bytes);
        target = stored.data();
    }
    native.data = target;
    Palette palette;
    if (plan.photometric == PHOTOMETRIC_PALETTE) {
        // Read before the pixels, so a palette image without a colour map fails without decoding
        // its data.
        auto p = read_palette(lib, tif, plan.bits);
        MORVEX_TRY(p);
        palette = std::move(p).value();
    }
    Status status = lib.is_tiled(tif)
                        ? read_tiles(lib, tif, target, native, width, height, planes, pixel_bits,
                                     working, messages)
                        : read_strips(lib, tif, target, native, height, planes, messages);
    MORVEX_TRY(status);
    // libtiff may have reported success for strips or tiles it filled in itself, so the warning is
    // checked even after a good status.
    if (!messages.data_ended.empty()) return format_error(kName, messages.data_ended);
    if (!in_place) convert(native, plan, palette, image);
    // Has to follow convert, as it works on the delivered layout, where alpha is the last sample
    // and already has the same scale as the colours.
    if (plan.alpha == Alpha::Associated) demultiply(image);
    return image;
}

}  // namespace

Result<DecodedImage> decode_tiff(ImageFile& file) {
    auto read = read_to_end(file);
    MORVEX_TRY(read);
    const std::vector<std::uint8_t>& bytes = read.value();
    // Comes before the library is even loaded, so an image too large by its own header is refused
    // without libtiff touching it.
    MORVEX_TRY(admit_stored_size(bytes));
    auto functions = tiff_functions();
    MORVEX_TRY(functions);
    const TiffFunctions& lib = *functions.value();

    // Declared before the handle on purpose: locals are destroyed in reverse order, so libtiff
    // closes the file while messages, stream and the bytes still exist.
    Messages messages;
    MemoryStream stream{bytes.data(), bytes.size()};
    auto opened = open_tiff(lib, stream, messages);
    MORVEX_TRY(opened);
    TIFF* tif = opened.value().get();
    auto fields = read_fields(lib, tif);
    MORVEX_TRY(fields);
    auto planned = plan_for(fields.value());
    MORVEX_TRY(planned);
    const Plan plan = planned.value();
    const std::uint32_t width = fields.value().width;
    const std::uint32_t height = fields.value().height;
    // The same test again, now on the fields libtiff will work with, which may differ from those
    // read directly from the bytes. Its value is the working memory read_direct may use.
    auto allowance = admit_decoded_size(width, height, plan.layout);
    MORVEX_TRY(allowance);
    // Must precede both readers: read_strips computes height - 1 and clamps to a range of 1 to
    // height.
    if (width == 0 || height == 0) return bad_dimensions();
    if (plan.direct) return read_direct(lib, tif, plan, width, height, allowance.value(), messages);
    auto image = read_through_rgba(lib, tif, width, height, feature_of(plan), messages);
    // An error already returned is kept as it is; only an apparent success is turned into one when
    // libtiff warned that the data ended early.
    if (image && !messages.data_ended.empty()) return format_error(kName, messages.data_ended);
    return image;
}

}  // namespace morvex
