// GIF through giflib: the first frame on a transparent canvas of the logical screen's size,
// as RGBA. The frame's own or the global colour map applies, the graphics control extension
// before it gives the transparent index, and what lies outside the screen is cut off.

#include <gif_lib.h>

#include <optional>
#include <vector>

#include "front_end/decoders/decoder_library.hpp"
#include "front_end/decoders/decoders.hpp"

namespace morvex {
namespace {

constexpr const char* kName = "Gif";

// The functions of giflib this decoder calls.
struct GifFunctions {
    // decltype takes each signature from gif_lib.h without evaluating its operand, so the pointer
    // types follow the header while the addresses come from the library loaded at run time.
    decltype(&DGifOpen) open;
    decltype(&DGifCloseFile) close_file;
    decltype(&GifErrorString) error_string;
    decltype(&DGifGetRecordType) get_record_type;
    decltype(&DGifGetExtension) get_extension;
    decltype(&DGifGetExtensionNext) get_extension_next;
    decltype(&DGifExtensionToGCB) extension_to_gcb;
    decltype(&DGifGetImageDesc) get_image_desc;
    decltype(&DGifGetLine) get_line;
};

Status bind_gif(const SharedLibrary& library, GifFunctions& f) {
    MORVEX_BIND(library, f.open, DGifOpen);
    MORVEX_BIND(library, f.close_file, DGifCloseFile);
    MORVEX_BIND(library, f.error_string, GifErrorString);
    MORVEX_BIND(library, f.get_record_type, DGifGetRecordType);
    MORVEX_BIND(library, f.get_extension, DGifGetExtension);
    MORVEX_BIND(library, f.get_extension_next, DGifGetExtensionNext);
    MORVEX_BIND(library, f.extension_to_gcb, DGifExtensionToGCB);
    MORVEX_BIND(library, f.get_image_desc, DGifGetImageDesc);
    MORVEX_BIND(library, f.get_line, DGifGetLine);
    return success();
}

// The static is initialised once, even with several threads calling, and a failed load is kept as
// well, so later calls report the same error. The returned pointer refers into the static and
// stays valid between calls.
Result<const GifFunctions*> gif_functions() {
    static const auto loaded = load_library(MORVEX_SONAME_GIF, bind_gif);
    return decoder_functions(kName, loaded);
}

// Reaches read_input through giflib's UserData pointer, and carries back the error that the
// callback's int result has no room for.
struct ReadState {
    ImageFile* file;
    std::optional<ContextError> io_error;  // a read failure of the file itself
};

// giflib's input callback. It loops because one read may deliver fewer bytes than asked; a total
// below length, after an error or at the end of the file, is how giflib learns that the input ran
// out.
int read_input(GifFileType* gif, GifByteType* out, int length) {
    auto* state = static_cast<ReadState*>(gif->UserData);
    int done = 0;
    while (done < length) {
        auto n = read_some(*state->file, out + done, static_cast<std::size_t>(length - done));
        if (!n) {
            state->io_error = std::move(n).error();
            break;
        }
        if (n.value() == 0) break;
        done += static_cast<int>(n.value());
    }
    return done;
}

// Holds the close function as a pointer because the library is bound at run time. The code that
// closing reports is dropped, since a deleter has no way to return it.
struct GifCloser {
    decltype(&DGifCloseFile) close_file;
    void operator()(GifFileType* gif) const {
        int error = 0;
        close_file(gif, &error);
    }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

ContextError library_error(const GifFunctions& lib, int code, ReadState& state) {
    // The file's own error says more than giflib's code for a failed read, so it wins. It is moved
    // out of the state, which suits callers that return at once.
    if (state.io_error) return std::move(*state.io_error);
    const char* text = lib.error_string(code);
    return format_error(kName, text != nullptr ? text : "unknown giflib error");
}

// The rows of a frame in the order they are stored: four passes when interlaced.
std::vector<std::uint32_t> row_order(std::uint32_t height, bool interlaced) {
    std::vector<std::uint32_t> rows;
    rows.reserve(height);
    if (!interlaced) {
        for (std::uint32_t y = 0; y < height; ++y) rows.push_back(y);
        return rows;
    }
    // For a height of 10 the passes give rows 0 8, then 4, then 2 6, then 1 3 5 7 9, so each row
    // appears once.
    constexpr std::uint32_t start[] = {0, 4, 2, 1};
    constexpr std::uint32_t step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
        for (std::uint32_t y = start[pass]; y < height; y += step[pass]) rows.push_back(y);
    }
    return rows;
}

}  // namespace

Result<DecodedImage> decode_gif(ImageFile& file) {
    auto functions = gif_functions();
    MORVEX_TRY(functions);
    const GifFunctions& lib = *functions.value();
    // Declared before the handle so that it is destroyed after it: giflib keeps this address for
    // as long as the file is open.
    ReadState state{&file, std::nullopt};
    int open_error = 0;
    GifHandle gif(lib.open(&state, read_input, &open_error), GifCloser{lib.close_file});
    // Without a handle there is no Error field to read, so the code comes from open_error; the
    // empty unique_ptr closes nothing.
    if (!gif) return library_error(lib, open_error, state);

    const auto width = static_cast<std::uint32_t>(gif->SWidth);
    const auto height = static_cast<std::uint32_t>(gif->SHeight);
    auto allowance = admit_decoded_size(width, height, PixelLayout::Rgba8);
    MORVEX_TRY(allowance);
    if (width == 0 || height == 0) return bad_dimensions();

    int transparent = NO_TRANSPARENT_COLOR;
    // Walks the records up to the first image descriptor. If several graphics control extensions
    // come before it, the last one that parses decides the transparent index.
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (lib.get_record_type(gif.get(), &record) == GIF_ERROR) {
            return library_error(lib, gif->Error, state);
        }
        if (record == TERMINATE_RECORD_TYPE) return format_error(kName, "the file has no image");
        if (record == IMAGE_DESC_RECORD_TYPE) break;
        if (record != EXTENSION_RECORD_TYPE) continue;
        int code = 0;
        GifByteType* block = nullptr;
        if (lib.get_extension(gif.get(), &code, &block) == GIF_ERROR) {
            return library_error(lib, gif->Error, state);
        }
        bool first_block = true;
        // An extension arrives as a chain of sub-blocks ended by a null pointer, and the chain has
        // to be read through before the next record can be. In each block, byte 0 is the length
        // and the data starts at byte 1. A control block that giflib cannot parse leaves the
        // transparent index as it was.
        while (block != nullptr) {
            if (first_block && code == GRAPHICS_EXT_FUNC_CODE) {
                GraphicsControlBlock control{};
                if (lib.extension_to_gcb(block[0], block + 1, &control) == GIF_OK) {
                    transparent = control.TransparentColor;
                }
            }
            first_block = false;
            if (lib.get_extension_next(gif.get(), &block) == GIF_ERROR) {
                return library_error(lib, gif->Error, state);
            }
        }
    }

    if (lib.get_image_desc(gif.get()) == GIF_ERROR) return library_error(lib, gif->Error, state);
    const GifImageDesc& frame = gif->Image;
    const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (colours == nullptr) return format_error(kName, "the frame has no colour map");
    // These signed fields are cast to unsigned below, where a negative value would become a huge
    // one.
    if (frame.Left < 0 || frame.Top < 0 || frame.Width < 0 || frame.Height < 0) {
        return format_error(kName, "invalid frame position");
    }

    // Zeroed bytes have alpha 0, so whatever the frame does not paint stays transparent.
    DecodedImage image{width, height, PixelLayout::Rgba8,
                       zeroed_bytes(decoded_size(width, height, PixelLayout::Rgba8))};
    const auto frame_width = static_cast<std::uint32_t>(frame.Width);
    const auto left = static_cast<std::uint32_t>(frame.Left);
    const auto top = static_cast<std::uint32_t>(frame.Top);
    // The test on left keeps width - left from wrapping. On a screen 100 wide, a 30 wide frame at
    // 90 shows 10 columns, and one at 120 shows none.
    const std::uint32_t visible_width = left < width ? std::min(frame_width, width - left) : 0;
    // Holds a whole frame row, since giflib delivers the part beyond the screen's right edge too.
    std::vector<GifPixelType> line(frame_width);
    for (const std::uint32_t y :
         row_order(static_cast<std::uint32_t>(frame.Height), frame.Interlace)) {
        // Rows are decoded in stored order from one compressed stream, so a row that will not be
        // shown still has to be read to reach the next.
        if (frame_width > 0 && lib.get_line(gif.get(), line.data(), frame.Width) == GIF_ERROR) {
            return library_error(lib, gif->Error, state);
        }
        const std::uint64_t screen_y = std::uint64_t{top} + y;
        if (screen_y >= height) {
            if (!frame.Interlace) break;  // the rows left lie below the screen
            // A later interlace pass starts again near the top, so rows after this one may still
            // be visible.
            continue;
        }
        std::uint8_t* out = image.data.data() + (screen_y * width + left) * 4;
        for (std::uint32_t x = 0; x < visible_width; ++x, out += 4) {
            const int index = line[x];
            // Indices past the end of the colour map are left transparent, like the
            // transparent index itself.
            if (index == transparent || index >= colours->ColorCount) continue;
            const GifColorType& c = colours->Colors[index];
            out[0] = c.Red;
            out[1] = c.Green;
            out[2] = c.Blue;
            out[3] = 255;
        }
    }
    return image;
}

}  // namespace morvex
