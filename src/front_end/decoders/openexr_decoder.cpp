// OpenEXR through the library's C core: the data window of the first part, scanline or tiled
// (its full-resolution level), its R, G, B and A channels as float RGB or RGBA. A file with Y
// but no R, G or B (luminance, or luminance/chroma) is delivered as grey: Y in all three
// colour channels, chroma not used. Missing colour channels read as 0.

#include <openexr.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "front_end/decoders/decoder_library.hpp"
#include "front_end/decoders/decoders.hpp"

namespace morvex {
namespace {

constexpr const char* kName = "OpenExr";

// The functions of the OpenEXR core library this decoder calls.
struct ExrFunctions {
    decltype(&exr_start_read) start_read;
    decltype(&exr_finish) finish;
    decltype(&exr_get_user_data) get_user_data;
    decltype(&exr_get_default_error_message) get_default_error_message;
    decltype(&exr_get_storage) get_storage;
    decltype(&exr_get_data_window) get_data_window;
    decltype(&exr_get_channels) get_channels;
    decltype(&exr_get_scanlines_per_chunk) get_scanlines_per_chunk;
    decltype(&exr_get_tile_descriptor) get_tile_descriptor;
    decltype(&exr_read_scanline_chunk_info) read_scanline_chunk_info;
    decltype(&exr_read_tile_chunk_info) read_tile_chunk_info;
    decltype(&exr_decoding_initialize) decoding_initialize;
    decltype(&exr_decoding_update) decoding_update;
    decltype(&exr_decoding_choose_default_routines) decoding_choose_default_routines;
    decltype(&exr_decoding_run) decoding_run;
    decltype(&exr_decoding_destroy) decoding_destroy;
};

// A pointer added to ExrFunctions needs its line here too, or it is never bound to the library's
// function.
Status bind_exr(const SharedLibrary& library, ExrFunctions& f) {
    MORVEX_BIND(library, f.start_read, exr_start_read);
    MORVEX_BIND(library, f.finish, exr_finish);
    MORVEX_BIND(library, f.get_user_data, exr_get_user_data);
    MORVEX_BIND(library, f.get_default_error_message, exr_get_default_error_message);
    MORVEX_BIND(library, f.get_storage, exr_get_storage);
    MORVEX_BIND(library, f.get_data_window, exr_get_data_window);
    MORVEX_BIND(library, f.get_channels, exr_get_channels);
    MORVEX_BIND(library, f.get_scanlines_per_chunk, exr_get_scanlines_per_chunk);
    MORVEX_BIND(library, f.get_tile_descriptor, exr_get_tile_descriptor);
    MORVEX_BIND(library, f.read_scanline_chunk_info, exr_read_scanline_chunk_info);
    MORVEX_BIND(library, f.read_tile_chunk_info, exr_read_tile_chunk_info);
    MORVEX_BIND(library, f.decoding_initialize, exr_decoding_initialize);
    MORVEX_BIND(library, f.decoding_update, exr_decoding_update);
    MORVEX_BIND(library, f.decoding_choose_default_routines, exr_decoding_choose_default_routines);
    MORVEX_BIND(library, f.decoding_run, exr_decoding_run);
    MORVEX_BIND(library, f.decoding_destroy, exr_decoding_destroy);
    return success();
}

// The static is initialised once, on the first call, and its outcome is kept, failure included.
// on_error relies on this to reach the same table without loading anything again.
Result<const ExrFunctions*> exr_functions() {
    static const auto loaded = load_library(MORVEX_SONAME_OPENEXR, bind_exr);
    return decoder_functions(kName, loaded);
}

// What the library's callbacks get as user data. `data` is borrowed from the bytes decode_openexr
// read, which must outlive the library's context; `first_error` is filled by on_error and read by
// library_error.
struct Stream {
    const std::uint8_t* data;
    std::uint64_t size;
    std::string first_error;
};

// Offsets are absolute, so no read position is kept. A read that crosses the end is shortened:
// with 100 bytes, 20 asked for at offset 90 give 10. The test on `offset` comes first so that the
// subtraction below cannot wrap.
std::int64_t read_fn(exr_const_context_t, void* user, void* buffer, std::uint64_t count,
                     std::uint64_t offset, exr_stream_error_func_ptr_t) {
    auto* s = static_cast<Stream*>(user);
    if (offset >= s->size) return 0;
    const std::uint64_t n = std::min(count, s->size - offset);
    std::memcpy(buffer, s->data + offset, n);
    return static_cast<std::int64_t>(n);
}

std::int64_t size_fn(exr_const_context_t, void* user) {
    return static_cast<std::int64_t>(static_cast<Stream*>(user)->size);
}

// Called only from within the library, which is loaded by then.
void on_error(exr_const_context_t ctx, exr_result_t code, const char* message) {
    auto functions = exr_functions();
    if (!functions) return;
    const ExrFunctions& lib = *functions.value();
    void* user = nullptr;
    if (lib.get_user_data(ctx, &user) != EXR_ERR_SUCCESS || user == nullptr) return;
    auto* s = static_cast<Stream*>(user);
    // One failure can be reported several times on its way out of the library; the first message
    // is kept, as it is nearest to the cause.
    if (!s->first_error.empty()) return;
    s->first_error = message != nullptr ? message : lib.get_default_error_message(code);
}

// Owns the library's context, which stays null until exr_start_read sets it. In decode_openexr it
// is declared after the stream and so destroyed before it, which keeps the stream alive while
// exr_finish runs.
struct Context {
    const ExrFunctions& lib;
    exr_context_t ctx = nullptr;
    explicit Context(const ExrFunctions& functions) : lib(functions) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() {
        if (ctx != nullptr) lib.finish(&ctx);
    }
};

// One decode pipeline, reused for all chunks of an image so that its buffers need not be set up
// anew each time. `started` records that the decoder was initialised and must be destroyed; that
// has to happen before the context is finished, which holds because the pipeline is local to
// decode_scanlines or decode_tiles.
struct Pipeline {
    const ExrFunctions& lib;
    exr_const_context_t ctx;
    exr_decode_pipeline_t decoder{};  // zeroed, as EXR_DECODE_PIPELINE_INITIALIZER does
    bool started = false;
    // One plane per channel of the chunk being decoded, a float apart. The library writes
    // planes and this decoder interleaves the ones it delivers: the library's own
    // interleaving shortcuts assume an order of channels in the pixel that differs from the
    // one delivered here, and some of them write to the place of a channel left out.
    std::vector<float> planes;
    Pipeline(const ExrFunctions& functions, exr_const_context_t c) : lib(functions), ctx(c) {}
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    ~Pipeline() {
        if (started) lib.decoding_destroy(ctx, &decoder);
    }
};

// The message caught by on_error says more than the code does, so the code's default text is used
// only when no message arrived.
ContextError library_error(const ExrFunctions& lib, const Stream& stream, exr_result_t code) {
    if (!stream.first_error.empty()) return format_error(kName, stream.first_error);
    return format_error(kName, lib.get_default_error_message(code));
}

// Where each channel goes in a delivered pixel: 0 to 3, or -1 when it is not used.
int slot_of(const char* name, bool luminance) {
    // Names must match exactly, so a layer's channel such as "diffuse.R" is not used. With
    // `luminance` set, Y takes slot 0 and decode_openexr later copies it to slots 1 and 2.
    if (luminance) {
        if (std::strcmp(name, "Y") == 0) return 0;
    } else {
        if (std::strcmp(name, "R") == 0) return 0;
        if (std::strcmp(name, "G") == 0) return 1;
        if (std::strcmp(name, "B") == 0) return 2;
    }
    return std::strcmp(name, "A") == 0 ? 3 : -1;
}

// Where the chunks are written, the same for every chunk of one image. `pixel_bytes` is 12 without
// alpha and 16 with it.
struct Target {
    DecodedImage* image;
    std::int64_t min_x, min_y;  // the data window's origin
    unsigned pixel_bytes;
    bool luminance;
    std::uint64_t allowance;  // working memory for one chunk
};

// Decodes one chunk whose top-left pixel is (x, y) within the data window.
Status decode_chunk(exr_const_context_t ctx, Pipeline& pipeline, const exr_chunk_info_t& chunk,
                    std::int64_t x, std::int64_t y, const Target& target, const Stream& stream) {
    const ExrFunctions& lib = pipeline.lib;
    DecodedImage& image = *target.image;
    // Position and size come partly from the file, and the copy at the end writes wherever they
    // point, so this test has to precede it. The sums are made in 64 bits and cannot overflow.
    if (x < 0 || y < 0 || chunk.width < 0 || chunk.height < 0 ||
        x + chunk.width > std::int64_t{image.width} ||
        y + chunk.height > std::int64_t{image.height}) {
        return format_error(kName, "a chunk lies outside the data window");
    }
    // The extra float keeps the planes apart and non-empty even for a chunk without pixels; a
    // chunk of 64 by 16 takes 1,025 floats per channel.
    const std::uint64_t plane = std::uint64_t(chunk.width) * std::uint64_t(chunk.height) + 1;
    const std::uint64_t allowance = target.allowance;
    // Written as a subtraction so that two large sizes cannot wrap when added. With an allowance
    // of 100 and 60 bytes unpacked, 50 packed bytes exceed the 40 left. It runs before the
    // pipeline is given the chunk.
    if (chunk.unpacked_size > allowance || chunk.packed_size > allowance - chunk.unpacked_size) {
        return memory_limit_exceeded();
    }
    // The first chunk initialises the decoder and later ones update it. `started` is set only
    // after success, so the destructor never destroys a decoder whose initialisation failed.
    exr_result_t rc = pipeline.started ? lib.decoding_update(ctx, 0, &chunk, &pipeline.decoder)
                                       : lib.decoding_initialize(ctx, 0, &chunk, &pipeline.decoder);
    if (rc != EXR_ERR_SUCCESS) return library_error(lib, stream, rc);
    pipeline.started = true;
    const auto count = static_cast<std::uint64_t>(std::max<int>(pipeline.decoder.channel_count, 0));
    // The planes must fit in what the packed and unpacked bytes leave of the allowance. This can
    // be tested only now, as the channel count comes from the pipeline.
    if (plane * count > (allowance - chunk.unpacked_size - chunk.packed_size) / sizeof(float)) {
        return memory_limit_exceeded();
    }
    // The planes only grow, so a smaller chunk at the edge reuses them. Growing may move them,
    // which is why the loop below sets the destination pointers again for every chunk.
    if (pipeline.planes.size() < plane * count) pipeline.planes.resize(plane * count);
    int source[4] = {-1, -1, -1, -1};  // the channel behind each delivered sample
    for (int c = 0; c < pipeline.decoder.channel_count; ++c) {
        exr_coding_channel_info_t& channel = pipeline.decoder.channels[c];
        const int slot = slot_of(channel.channel_name, target.luminance);
        // Slot 3 is taken only for 16-byte pixels; in a 12-byte pixel it would fall on the red
        // sample of the next one. Channels without a slot are still given a plane to decode into,
        // but are not copied from it.
        if (slot >= 0 && (slot < 3 || target.pixel_bytes == 16)) source[slot] = c;
        channel.decode_to_ptr = reinterpret_cast<std::uint8_t*>(pipeline.planes.data() + c * plane);
        channel.user_pixel_stride = sizeof(float);
        // Rows are packed without a gap, which the copy below counts on when it finds row r at r *
        // width floats into the plane.
        channel.user_line_stride = static_cast<std::int32_t>(chunk.width * sizeof(float));
        channel.user_data_type = EXR_PIXEL_FLOAT;
        channel.user_bytes_per_element = sizeof(float);
    }
    // The library picks its routines from the destinations, strides and types set above, so this
    // call must follow them and precede the run.
    rc = lib.decoding_choose_default_routines(ctx, 0, &pipeline.decoder);
    if (rc == EXR_ERR_SUCCESS) rc = lib.decoding_run(ctx, 0, &pipeline.decoder);
    if (rc != EXR_ERR_SUCCESS) return library_error(lib, stream, rc);

    const unsigned samples = target.pixel_bytes / sizeof(float);
    const std::size_t line_stride = std::size_t{image.width} * target.pixel_bytes;
    for (std::int32_t row = 0; row < chunk.height; ++row) {
        std::uint8_t* out = image.data.data() + static_cast<std::size_t>(y + row) * line_stride +
                            static_cast<std::size_t>(x) * target.pixel_bytes;
        for (unsigned slot = 0; slot < samples; ++slot) {
            // A colour channel the file lacks keeps the zeros the image was allocated with.
            if (source[slot] < 0) continue;
            const float* in = pipeline.planes.data() + std::size_t(source[slot]) * plane +
                              std::size_t(row) * chunk.width;
            for (std::int32_t col = 0; col < chunk.width; ++col) {
                std::memcpy(out + col * target.pixel_bytes + slot * sizeof(float), in + col,
                            sizeof(float));
            }
        }
    }
    return success();
}

Status decode_scanlines(const ExrFunctions& lib, exr_const_context_t ctx, const Target& target,
                        const Stream& stream) {
    int lines = 0;
    if (exr_result_t rc = lib.get_scanlines_per_chunk(ctx, 0, &lines); rc != EXR_ERR_SUCCESS) {
        return library_error(lib, stream, rc);
    }
    if (lines <= 0) return format_error(kName, "invalid lines per chunk");
    Pipeline pipeline(lib, ctx);
    // Counted in 64 bits, as a window near the top of the 32-bit range would otherwise overflow on
    // the last step. With an origin of -5, 40 lines and 16 lines per chunk, y takes -5, 11 and 27.
    const std::int64_t end = target.min_y + target.image->height;
    for (std::int64_t y = target.min_y; y < end; y += lines) {
        exr_chunk_info_t chunk{};
        exr_result_t rc = lib.read_scanline_chunk_info(ctx, 0, static_cast<int>(y), &chunk);
        if (rc != EXR_ERR_SUCCESS) return library_error(lib, stream, rc);
        // A scanline chunk spans the window's width, hence x = 0. The row comes from the chunk's
        // own first line, made relative to the window: 11 with an origin of -5 gives row 16.
        Status s =
            decode_chunk(ctx, pipeline, chunk, 0, chunk.start_y - target.min_y, target, stream);
        if (!s) return s;
    }
    return success();
}

Status decode_tiles(const ExrFunctions& lib, exr_const_context_t ctx, const Target& target,
                    const Stream& stream) {
    std::uint32_t tile_width = 0, tile_height = 0;
    exr_tile_level_mode_t level_mode{};
    exr_tile_round_mode_t round_mode{};
    if (exr_result_t rc =
            lib.get_tile_descriptor(ctx, 0, &tile_width, &tile_height, &level_mode, &round_mode);
        rc != EXR_ERR_SUCCESS) {
        return library_error(lib, stream, rc);
    }
    if (tile_width == 0 || tile_height == 0) return format_error(kName, "invalid tile size");
    Pipeline pipeline(lib, ctx);
    // Rounds up without a sum that could overflow: 100 pixels in tiles of 32 give 99 / 32 + 1 = 4.
    // The sides must not be 0, or the subtraction would wrap; decode_openexr has refused empty
    // windows by then.
    const std::uint64_t across = (target.image->width - 1) / tile_width + 1;
    const std::uint64_t down = (target.image->height - 1) / tile_height + 1;
    for (std::uint64_t ty = 0; ty < down; ++ty) {
        for (std::uint64_t tx = 0; tx < across; ++tx) {
            exr_chunk_info_t chunk{};
            // The two zeros after the tile indices select the full-resolution level. Tiles are
            // counted from the window's corner, so the offsets passed on below need no correction
            // by its origin.
            exr_result_t rc = lib.read_tile_chunk_info(ctx, 0, static_cast<int>(tx),
                                                       static_cast<int>(ty), 0, 0, &chunk);
            if (rc != EXR_ERR_SUCCESS) return library_error(lib, stream, rc);
            Status s =
                decode_chunk(ctx, pipeline, chunk, static_cast<std::int64_t>(tx * tile_width),
                             static_cast<std::int64_t>(ty * tile_height), target, stream);
            if (!s) return s;
        }
    }
    return success();
}

// The data window and the channels of the first header, read from the bytes themselves.
struct StoredHeader {
    // 64 bits, as a window over the whole 32-bit range has a side of 2^32.
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool alpha = false;
    bool deliverable = false;  // R, G, B or Y, none subsampled, and no subsampled A
};

// Builds a little-endian number byte by byte, so neither the host's byte order nor the alignment
// of `p` matters.
std::int32_t le32s(const std::uint8_t* p) {
    return static_cast<std::int32_t>(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                     std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
}

// Nothing when the header cannot be read this way; the library then says what is wrong.
std::optional<StoredHeader> stored_header(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint32_t kNonImage = 0x800;  // deep data
    // Four bytes of magic number and four of version and flags; the first header's attributes
    // start at byte 8.
    if (size < 8 || data[0] != 0x76 || data[1] != 0x2f || data[2] != 0x31 || data[3] != 0x01 ||
        (le32s(data + 4) & kNonImage) != 0) {
        return std::nullopt;
    }
    StoredHeader h;
    bool have_window = false, have_channels = false;
    std::size_t at = 8;
    // A name or type: text ended by a zero byte within the file, or nothing.
    auto text_at = [&](std::size_t from) -> std::optional<std::string_view> {
        const void* end = from < size ? std::memchr(data + from, 0, size - from) : nullptr;
        if (end == nullptr) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(data + from),
                                static_cast<const std::uint8_t*>(end) - (data + from));
    };
    for (;;) {
        const auto name = text_at(at);
        if (!name) return std::nullopt;
        if (name->empty()) break;  // the end of the header
        const auto type = text_at(at + name->size() + 1);
        if (!type) return std::nullopt;
        // Past the name and the type with their zero bytes, and the four bytes of length: for
        // "dataWindow" and "box2i" the value starts 10 + 5 + 6 = 21 bytes after `at`. The check
        // below must come before the length is read.
        const std::size_t value_at = at + name->size() + type->size() + 2 + 4;
        if (value_at > size) return std::nullopt;
        const std::int32_t stated = le32s(data + value_at - 4);
        if (stated < 0 || static_cast<std::size_t>(stated) > size - value_at) return std::nullopt;
        const auto length = static_cast<std::size_t>(stated);
        const std::uint8_t* value = data + value_at;
        if (*name == "dataWindow" && *type == "box2i" && length == 16) {
            // The box holds min x, min y, max x and max y, both ends included, so 0 to 1919 is
            // 1,920 pixels.
            h.width = std::int64_t{le32s(value + 8)} - le32s(value) + 1;
            h.height = std::int64_t{le32s(value + 12)} - le32s(value + 4) + 1;
            have_window = true;
        } else if (*name == "channels" && *type == "chlist") {
            bool colour = false, luminance = false, subsampled = false;
            std::size_t c = 0;
            for (;;) {
                // `c` never exceeds `length`, as each entry is checked before it is stepped over.
                // A list without its closing empty name finds no zero byte and ends here.
                const void* end = std::memchr(value + c, 0, length - c);
                if (end == nullptr) return std::nullopt;
                const std::size_t name_length = static_cast<const std::uint8_t*>(end) - (value + c);
                if (name_length == 0) break;
                if (length - c < name_length + 1 + 16) return std::nullopt;
                const std::string channel(reinterpret_cast<const char*>(value + c), name_length);
                // After the name's zero byte come 16 bytes, of which the last eight are the x and
                // y sampling. The entry for "R" thus takes 18 bytes, with its sampling at offset
                // 10.
                const std::uint8_t* sampling = value + c + name_length + 1 + 8;
                const int slot = slot_of(channel.c_str(), false);
                const bool used = (slot >= 0 && slot < 3) || channel == "Y" || channel == "A";
                subsampled =
                    subsampled || (used && (le32s(sampling) != 1 || le32s(sampling + 4) != 1));
                colour = colour || (slot >= 0 && slot < 3);
                luminance = luminance || channel == "Y";
                h.alpha = h.alpha || channel == "A";
                c += name_length + 1 + 16;
            }
            h.deliverable = (colour || luminance) && !subsampled;
            have_channels = true;
        }
        // Attributes of other names or types are stepped over by their stated length, which was
        // checked against the file's size above.
        at = value_at + length;
    }
    if (!have_window || !have_channels) return std::nullopt;
    return h;
}

}  // namespace

// Works on the whole file in memory and on part 0 alone. The header is tested for size, the
// library opens the bytes through the stream, the channels decide the layout, and only then is the
// image allocated and filled chunk by chunk.
Result<DecodedImage> decode_openexr(ImageFile& file) {
    auto read = read_to_end(file);
    MORVEX_TRY(read);
    Stream stream{read.value().data(), read.value().size(), {}};
    // The size test on the file's own header, before the library computes sizes of its own and
    // refuses data windows that reach beyond half the 32-bit range.
    if (const auto h = stored_header(stream.data, stream.size);
        h && h->deliverable && h->width > 0 && h->height > 0) {
        // Clamped before narrowing: a width of 2^32 would otherwise become 0 and pass as small.
        const auto width = static_cast<std::uint32_t>(std::min<std::int64_t>(h->width, UINT32_MAX));
        const auto height =
            static_cast<std::uint32_t>(std::min<std::int64_t>(h->height, UINT32_MAX));
        auto allowance = admit_decoded_size(width, height,
                                            h->alpha ? PixelLayout::Rgba32F : PixelLayout::Rgb32F);
        MORVEX_TRY(allowance);
    }

    auto functions = exr_functions();
    MORVEX_TRY(functions);
    const ExrFunctions& lib = *functions.value();

    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    // The callbacks must be in place before exr_start_read, which already reads the header through
    // them. The name given there is only a label, as the bytes come from the stream.
    init.error_handler_fn = on_error;
    init.user_data = &stream;
    init.read_fn = read_fn;
    init.size_fn = size_fn;
    init.flags = EXR_CONTEXT_FLAG_SILENT_HEADER_PARSE;
    Context context(lib);
    if (exr_result_t rc = lib.start_read(&context.ctx, "image", &init); rc != EXR_ERR_SUCCESS) {
        return library_error(lib, stream, rc);
    }
    exr_const_context_t ctx = context.ctx;

    exr_storage_t storage{};
    exr_attr_box2i_t window{};
    const exr_attr_chlist_t* channels = nullptr;
    exr_result_t rc = lib.get_storage(ctx, 0, &storage);
    if (rc == EXR_ERR_SUCCESS) rc = lib.get_data_window(ctx, 0, &window);
    if (rc == EXR_ERR_SUCCESS) rc = lib.get_channels(ctx, 0, &channels);
    if (rc != EXR_ERR_SUCCESS) return library_error(lib, stream, rc);
    if (storage != EXR_STORAGE_SCANLINE && storage != EXR_STORAGE_TILED) {
        return unsupported_feature(kName, "deep data");
    }

    bool colour = false, luminance = false, alpha = false;
    for (int i = 0; i < channels->num_channels; ++i) {
        const exr_attr_chlist_entry_t& entry = channels->entries[i];
        const char* name = entry.name.str;
        const bool rgb = slot_of(name, false) >= 0 && slot_of(name, false) < 3;
        const bool y = std::strcmp(name, "Y") == 0;
        const bool a = std::strcmp(name, "A") == 0;
        // Samples are copied one to one into pixels, which a subsampled channel cannot fill. Y is
        // tested even where R, G or B make it unneeded, the same rule as in stored_header;
        // channels that are never delivered may be subsampled.
        if ((rgb || y || a) && (entry.x_sampling != 1 || entry.y_sampling != 1)) {
            return unsupported_feature(kName, std::string("subsampled channel ") + name);
        }
        colour = colour || rgb;
        luminance = luminance || y;
        alpha = alpha || a;
    }
    // Colour wins over luminance: a file with R and Y gives R with green and blue at 0, and its Y
    // is ignored.
    luminance = luminance && !colour;
    if (!colour && !luminance) {
        return unsupported_feature(kName, "images without R, G, B or Y channels");
    }

    const std::int64_t w64 = std::int64_t{window.max.x} - window.min.x + 1;
    const std::int64_t h64 = std::int64_t{window.max.y} - window.min.y + 1;
    if (w64 <= 0 || h64 <= 0) return bad_dimensions();
    const auto width = static_cast<std::uint32_t>(std::min<std::int64_t>(w64, UINT32_MAX));
    const auto height = static_cast<std::uint32_t>(std::min<std::int64_t>(h64, UINT32_MAX));
    const PixelLayout layout = alpha ? PixelLayout::Rgba32F : PixelLayout::Rgb32F;
    // Tested again on the library's own figures, as stored_header may have found nothing. The
    // allowance returned here also limits the working memory of each chunk.
    auto allowance = admit_decoded_size(width, height, layout);
    MORVEX_TRY(allowance);

    // Zeroed rather than left uninitialised, because decode_chunk does not write the samples of
    // missing colour channels.
    DecodedImage image{width, height, layout, zeroed_bytes(decoded_size(width, height, layout))};
    const Target target{&image,    window.min.x,     window.min.y, bytes_per_pixel(layout),
                        luminance, allowance.value()};
    Status s = storage == EXR_STORAGE_TILED ? decode_tiles(lib, ctx, target, stream)
                                            : decode_scanlines(lib, ctx, target, stream);
    MORVEX_TRY(s);
    // The chunks wrote Y to the first sample only; it is spread to the other two here, and an
    // alpha sample behind them stays as decoded.
    if (luminance) {
        const unsigned n = samples_per_pixel(layout);
        auto* p = reinterpret_cast<float*>(image.data.data());
        for (std::uint64_t i = 0, count = std::uint64_t{width} * height; i < count; ++i, p += n) {
            p[1] = p[0];
            p[2] = p[0];
        }
    }
    return image;
}

}  // namespace morvex
