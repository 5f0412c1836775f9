/*
 * Maps a file extension to a format, and a format to its message name and its decode function. A
 * caller goes from extension to format first, then uses the format for the other two lookups. The
 * tables are constant, so the lookups share no changing state. A new format needs an extension
 * entry and a case in both switches, or it falls through to "Unknown" and nullptr.
 */
#include "front_end/decoders/decoder_table.hpp"

#include <string>

#include "front_end/decoders/decoders.hpp"

namespace morvex {
namespace {

// The extension views a string literal, so an entry owns nothing.
struct FormatEntry {
    std::string_view extension;
    ImageFormat format;
};

// Entries must be lower case and without a dot, because the lookup compares them with a lowered
// copy of its argument. Several extensions may share one format, as jpg, jpeg and jfif do.
constexpr FormatEntry kExtensions[] = {
    {"png", ImageFormat::Png},   {"apng", ImageFormat::Png},    {"jpg", ImageFormat::Jpeg},
    {"jpeg", ImageFormat::Jpeg}, {"jfif", ImageFormat::Jpeg},   {"gif", ImageFormat::Gif},
    {"webp", ImageFormat::WebP}, {"pbm", ImageFormat::Pnm},     {"pgm", ImageFormat::Pnm},
    {"ppm", ImageFormat::Pnm},   {"pam", ImageFormat::Pnm},     {"pnm", ImageFormat::Pnm},
    {"tif", ImageFormat::Tiff},  {"tiff", ImageFormat::Tiff},   {"tga", ImageFormat::Tga},
    {"dds", ImageFormat::Dds},   {"bmp", ImageFormat::Bmp},     {"ico", ImageFormat::Ico},
    {"hdr", ImageFormat::Hdr},   {"exr", ImageFormat::OpenExr}, {"ff", ImageFormat::Farbfeld},
    {"qoi", ImageFormat::Qoi},   {"avif", ImageFormat::Avif},
};

}  // namespace

// Scans the table from the start with a lowered copy, so "PNG" finds Png. A leading dot is not
// removed: ".png" gives no match, nor does an empty extension.
std::optional<ImageFormat> format_for_extension(std::string_view extension) {
    std::string lowered(extension);
    for (char& c : lowered) {
        // Plain arithmetic on A to Z leaves other bytes unchanged and does not depend on the
        // locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const FormatEntry& entry : kExtensions) {
        if (entry.extension == lowered) return entry.format;
    }
    return std::nullopt;
}

const char* format_name(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png:
            return "Png";
        case ImageFormat::Jpeg:
            return "Jpeg";
        case ImageFormat::Gif:
            return "Gif";
        case ImageFormat::WebP:
            return "WebP";
        case ImageFormat::Pnm:
            return "Pnm";
        case ImageFormat::Tiff:
            return "Tiff";
        case ImageFormat::Tga:
            return "Tga";
        case ImageFormat::Dds:
            return "Dds";
        case ImageFormat::Bmp:
            return "Bmp";
        case ImageFormat::Ico:
            return "Ico";
        case ImageFormat::Hdr:
            return "Hdr";
        case ImageFormat::OpenExr:
            return "OpenExr";
        case ImageFormat::Farbfeld:
            return "Farbfeld";
        case ImageFormat::Qoi:
            return "Qoi";
        case ImageFormat::Avif:
            return "Avif";
    }
    return "Unknown";
}

// The result can be null, so callers must test it before the call.
DecodeFunction decoder_for(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png:
            return decode_png;
        case ImageFormat::Jpeg:
            return decode_jpeg;
        case ImageFormat::Gif:
            return decode_gif;
        case ImageFormat::WebP:
            return decode_webp;
        case ImageFormat::Pnm:
            return decode_pnm;
        case ImageFormat::Tiff:
            return decode_tiff;
        case ImageFormat::Tga:
            return decode_tga;
        case ImageFormat::Dds:
            return decode_dds;
        case ImageFormat::Bmp:
            return decode_bmp;
        case ImageFormat::Ico:
            return decode_ico;
        case ImageFormat::Hdr:
            return decode_hdr;
        case ImageFormat::OpenExr:
            return decode_openexr;
        case ImageFormat::Farbfeld:
            return decode_farbfeld;
        case ImageFormat::Qoi:
            return decode_qoi;
        case ImageFormat::Avif:
            // The avif extension is still in the table, which lets a caller tell a recognised
            // format without a decoder from an unknown extension.
            return nullptr;
    }
    return nullptr;
}

}  // namespace morvex
