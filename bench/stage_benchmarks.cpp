// The stages of one run on generated screenshots at three sizes, with the settings of
// samples/config.json, next to two baselines measured in the same run:
//   baseline_copy     copying a canvas-sized buffer from and to memory (what memory
//                     bandwidth allows);
//   baseline_deflate  libdeflate level 1 on the filtered canvas (what a common fast PNG
//                     writer spends on compression).
// The compressor that the PNG writer uses, ISA-L, runs on the same filtered canvas at its
// levels 1 to 3 (isal_deflate_l1 .. l3), each with its output size against libdeflate's; so do
// the baseline and ISA-L on a photo-like canvas of the largest size ("photo-" sizes), where
// decode_png also reads a PNG whose rows are mostly Average and Paeth filtered.
// scripts/bench turns the medians into ratios to these baselines.

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "effects/box_blur.hpp"
#include "effects/drop_shadow.hpp"
#include "effects/pixel_conversions.hpp"
#include "effects/plane_blur.hpp"
#include "effects/rasteriser.hpp"
#include "effects/rounded_corners.hpp"
#include "front_end/base/byte_order.hpp"
#include "front_end/base/png_predictors.hpp"
#include "front_end/decoders/image_input.hpp"
#include "front_end/decoders/png_unfilter.hpp"
#include "front_end/png/png_output.hpp"
#include "screenshot_generator.hpp"

namespace morvex::bench {
namespace {

// samples/config.json
constexpr float kCornerRadius = 12.0f;
constexpr float kBlur = 20.0f;
constexpr float kOffsetX = 0.0f;
constexpr float kOffsetY = 8.0f;
constexpr std::uint8_t kShadowAlpha = 128;

// A deep copy, needed because the effects are handed their image by move and the cached originals
// must stay intact. The new buffer can start uninitialised because the memcpy covers all of it.
Rgba8Image copy_of(const Rgba8Image& image) {
    Rgba8Image copy{image.width, image.height, uninitialised_bytes(image.pixels.size)};
    std::memcpy(copy.pixels.data(), image.pixels.data(), image.pixels.size);
    return copy;
}

// Everything a size's benchmarks read, made once per size.
struct SizeData {
    std::string png_path;
    std::string rgb_png_path;          // the same image as 8-bit RGB, zlib level 6
    Rgba8Image screenshot;             // as decoded
    ByteBuffer rgba_scanlines;         // its filtered scanlines, as the PNG holds them
    ByteBuffer rgb_scanlines;          // those of the RGB file
    Rgba8Image rounded;                // after the rounded corners
    Rgba8Image shadow;                 // canvas-sized tinted silhouette, before the blur
    Rgba8Image blurred;                // after the four passes
    Rgba8Image canvas;                 // the drop shadow's result: what the PNG encoder gets
    ByteBuffer filtered;               // the canvas's filtered scanlines
    std::size_t libdeflate_bytes = 0;  // the filtered scanlines' zlib stream from libdeflate 1

    ~SizeData() {
        if (!png_path.empty()) std::remove(png_path.c_str());
        if (!rgb_png_path.empty()) std::remove(rgb_png_path.c_str());
    }
};

// Rebuilds the drop shadow's input to the blur: a canvas enlarged by the shadow margins, the image
// drawn at its offset position, then everything tinted to black at the shadow's alpha. The drawing
// must come before the tint, which works on what is already on the canvas.
Rgba8Image silhouette_of(const Rgba8Image& image) {
    const ShadowMargins m = shadow_margins(image.width, image.height, kBlur, kOffsetX, kOffsetY);
    PremulPixmap shadow = checked_pixmap(m.canvas_width, m.canvas_height);
    const PremulPixmap pixmap = image_to_pixmap(image);
    const SilhouettePosition at = silhouette_position(m, kOffsetX, kOffsetY);
    draw_source(shadow, at.x, at.y, pixmap);
    tint_shadow(shadow, 0, 0, 0, kShadowAlpha);
    return pixmap_to_image(std::move(shadow));
}

// Lets unique_ptr release the C library's handle with its own free function rather than delete.
struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// libdeflate level 1's zlib stream of `in` into `out`, which has room for its bound.
std::size_t libdeflate_level1(libdeflate_compressor* compressor, const ByteBuffer& in,
                              ByteBuffer& out) {
    return libdeflate_zlib_compress(compressor, in.data(), in.size, out.data(), out.size);
}

std::unique_ptr<libdeflate_compressor, CompressorDeleter> libdeflate_compressor_level1() {
    return std::unique_ptr<libdeflate_compressor, CompressorDeleter>(
        libdeflate_alloc_compressor(1));
}

// The image's colour bytes as RGB scanlines, each row under the filter of lowest score (the
// filtered bytes summed as signed magnitudes), as common PNG writers choose.
ByteBuffer rgb_scanlines(const Rgba8Image& image) {
    const std::size_t n = std::size_t{image.width} * 3;
    ByteBuffer out = uninitialised_bytes((n + 1) * image.height);
    std::vector<std::uint8_t> cur(n), prev(n, 0), rows[5];
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* rgba = image.pixels.data() + std::size_t{y} * image.width * 4;
        for (std::size_t x = 0; x < image.width; ++x) std::memcpy(&cur[3 * x], rgba + 4 * x, 3);
        long best_score = -1;
        int best = 0;
        for (int f = 0; f < 5; ++f) {
            rows[f].resize(n);
            long score = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint8_t a = i >= 3 ? cur[i - 3] : 0, b = prev[i];
                const std::uint8_t c = i >= 3 ? prev[i - 3] : 0;
                const int predictor = f == 0   ? 0
                                      : f == 1 ? a
                                      : f == 2 ? b
                                      : f == 3 ? average_predictor(a, b)
                                               : paeth_predictor(a, b, c);
                rows[f][i] = static_cast<std::uint8_t>(cur[i] - predictor);
                score += std::abs(static_cast<int>(static_cast<std::int8_t>(rows[f][i])));
            }
            if (best_score < 0 || score < best_score) best_score = score, best = f;
        }
        std::uint8_t* line = out.data() + std::size_t{y} * (n + 1);
        line[0] = static_cast<std::uint8_t>(best);
        std::memcpy(line + 1, rows[best].data(), n);
        std::swap(cur, prev);
    }
    return out;
}

void put_chunk(std::string& png, const char* type, const std::uint8_t* data, std::size_t size) {
    std::uint8_t word[4];
    store_be32(word, static_cast<std::uint32_t>(size));
    png.append(reinterpret_cast<const char*>(word), 4);
    const std::size_t body = png.size();
    png.append(type, 4);
    png.append(reinterpret_cast<const char*>(data), size);
    store_be32(word, libdeflate_crc32(0, png.data() + body, size + 4));
    png.append(reinterpret_cast<const char*>(word), 4);
}

// An 8-bit RGB PNG file of `scanlines`, compressed by libdeflate at zlib's default level.
std::string rgb_png(const ByteBuffer& scanlines, std::uint32_t width, std::uint32_t height) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
    std::vector<std::uint8_t> zlib(libdeflate_zlib_compress_bound(compressor, scanlines.size));
    zlib.resize(libdeflate_zlib_compress(compressor, scanlines.data(), scanlines.size, zlib.data(),
                                         zlib.size()));
    libdeflate_free_compressor(compressor);
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::uint8_t ihdr[13] = {0, 0, 0, 0, 0, 0, 0, 0, 8, 2, 0, 0, 0};
    store_be32(ihdr, width);
    store_be32(ihdr + 4, height);
    put_chunk(png, "IHDR", ihdr, sizeof ihdr);
    put_chunk(png, "IDAT", zlib.data(), zlib.size());
    put_chunk(png, "IEND", nullptr, 0);
    return png;
}

void write_bytes(const std::string& path, const void* data, std::size_t size) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) throw std::runtime_error("cannot write " + path);
    std::fwrite(data, 1, size, out);
    std::fclose(out);
}

enum class Kind { screenshot, photo };

const SizeData& data_for(Kind kind, std::uint32_t width, std::uint32_t height) {
    static std::map<std::tuple<Kind, std::uint32_t, std::uint32_t>, std::unique_ptr<SizeData>>
        cache;
    auto& slot = cache[{kind, width, height}];
    if (slot) return *slot;
    auto data = std::make_unique<SizeData>();
    const Rgba8Image generated =
        kind == Kind::photo ? generate_photo(width, height) : generate_screenshot(width, height);
    auto png = encode_png(generated);
    if (!png) throw std::runtime_error(one_line(png.error()));
    const std::string stem = (std::filesystem::temp_directory_path() /
                              ("morvex-bench-" + std::to_string(::getpid()) + "-" +
                               (kind == Kind::photo ? "photo-" : "") + std::to_string(width) + "x" +
                               std::to_string(height)))
                                 .string();
    data->png_path = stem + ".png";
    write_bytes(data->png_path, png.value().data(), png.value().size);
    auto loaded = load_image(data->png_path);
    if (!loaded) throw std::runtime_error(one_line(loaded.error()));
    data->screenshot = std::move(loaded).value();
    data->rgba_scanlines = filter_scanlines(data->screenshot);
    data->rgb_scanlines = rgb_scanlines(data->screenshot);
    data->rgb_png_path = stem + "-rgb.png";
    const std::string rgb = rgb_png(data->rgb_scanlines, width, height);
    write_bytes(data->rgb_png_path, rgb.data(), rgb.size());
    data->rounded = apply_rounded_corners(copy_of(data->screenshot), kCornerRadius);
    data->shadow = silhouette_of(data->rounded);
    data->blurred = copy_of(data->shadow);
    Rgba8Image spare = copy_of(data->shadow);
    const auto r = static_cast<std::int32_t>(kBlur);
    box_blur_horizontal_into(data->blurred, r, spare);
    box_blur_vertical_into(spare, r, data->blurred);
    box_blur_horizontal_into(data->blurred, r, spare);
    box_blur_vertical_into(spare, r, data->blurred);
    data->canvas =
        apply_drop_shadow(copy_of(data->rounded), kBlur, kOffsetX, kOffsetY, 0, 0, 0, kShadowAlpha);
    data->filtered = filter_scanlines(data->canvas);
    {
        const auto compressor = libdeflate_compressor_level1();
        ByteBuffer out = uninitialised_bytes(
            libdeflate_zlib_compress_bound(compressor.get(), data->filtered.size));
        data->libdeflate_bytes = libdeflate_level1(compressor.get(), data->filtered, out);
    }
    slot = std::move(data);
    return *slot;
}

// Throughput is counted in canvas bytes for every benchmark, even decode_png and rounded_corners,
// which work on the smaller screenshot, so the rates share one denominator. It has to be called
// after the timing loop, when the iteration count is final.
void set_canvas_bytes(benchmark::State& state, const SizeData& data) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(data.canvas.pixels.size));
    state.counters["canvas_w"] = data.canvas.width;
    state.counters["canvas_h"] = data.canvas.height;
}

using Body = void (*)(benchmark::State&, const SizeData&);

// Baselines.

// Each copy reads and writes buffers that the copies before it have pushed out of the caches
// (a ring of source and target buffers of 512 MiB in all), so that it streams to and from
// memory as the stages' fresh canvas-sized buffers do, whatever the size of the last-level
// cache.
void baseline_copy(benchmark::State& state, const SizeData& data) {
    const std::size_t bytes = data.canvas.pixels.size;
    // Each pair takes 2 * bytes: with an 8 MiB canvas, 512 / 16 gives 32 pairs. The floor of 2
    // matters for canvases above 128 MiB, where the division would give 1 or 0, and a result of 0
    // would break the modulo below.
    const std::size_t pairs = std::max<std::size_t>(2, (std::size_t{512} << 20) / (2 * bytes));
    std::vector<ByteBuffer> sources, targets;
    for (std::size_t i = 0; i < pairs; ++i) {
        sources.push_back(copy_of(data.canvas).pixels);
        targets.push_back(uninitialised_bytes(bytes));
        std::memset(targets.back().data(), 1, bytes);  // fault the pages in before timing
    }
    std::size_t next = 0;
    for (auto _ : state) {
        std::memcpy(targets[next].data(), sources[next].data(), bytes);
        // Nothing reads the targets afterwards, so without these two barriers the compiler could
        // drop the copy.
        benchmark::DoNotOptimize(targets[next].data());
        benchmark::ClobberMemory();
        next = (next + 1) % pairs;
    }
}

void baseline_deflate(benchmark::State& state, const SizeData& data) {
    const auto compressor = libdeflate_compressor_level1();
    ByteBuffer out =
        uninitialised_bytes(libdeflate_zlib_compress_bound(compressor.get(), data.filtered.size));
    std::size_t size = 0;
    for (auto _ : state) {
        size = libdeflate_level1(compressor.get(), data.filtered, out);
        benchmark::DoNotOptimize(size);
    }
    state.counters["compressed_MB"] = static_cast<double>(size) / 1e6;
}

// ISA-L as the PNG writer calls it, output buffer included; size_vs_libdeflate is its
// stream's size over libdeflate level 1's.
template <int kLevel>
void isal_deflate(benchmark::State& state, const SizeData& data) {
    std::size_t size = 0;
    for (auto _ : state) {
        auto out = zlib_compress(data.filtered.data(), data.filtered.size, kLevel);
        if (!out) {
            state.SkipWithError(one_line(out.error()).c_str());
            return;
        }
        size = out.value().size;
        benchmark::DoNotOptimize(out.value().data());
    }
    state.counters["compressed_MB"] = static_cast<double>(size) / 1e6;
    state.counters["size_vs_libdeflate"] =
        static_cast<double>(size) / static_cast<double>(data.libdeflate_bytes);
}

// Stages.

void decode_png(benchmark::State& state, const SizeData& data) {
    // The timed part covers opening and reading the file as well as decoding it, and also the
    // release of the image at the end of each iteration.
    for (auto _ : state) {
        auto image = load_image(data.png_path);
        benchmark::DoNotOptimize(image);
    }
}

void decode_png_rgb(benchmark::State& state, const SizeData& data) {
    for (auto _ : state) {
        auto image = load_image(data.rgb_png_path);
        benchmark::DoNotOptimize(image);
    }
}

// The reader's unfiltering alone, from the inflated scanlines into a buffer of its own.
template <unsigned kBpp>
void unfilter(benchmark::State& state, const SizeData& data) {
    const ByteBuffer& scanlines = kBpp == 4 ? data.rgba_scanlines : data.rgb_scanlines;
    const std::size_t row_bytes = std::size_t{data.screenshot.width} * kBpp;
    ByteBuffer out = zeroed_bytes(row_bytes * data.screenshot.height);
    std::memset(out.data(), 1, out.size);  // fault the pages in before timing
    for (auto _ : state) {
        if (!unfilter_scanlines(scanlines.data(), out.data(), row_bytes, data.screenshot.height,
                                kBpp)) {
            state.SkipWithError("a filter type beyond 4");
            return;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

// The conversions as the drop shadow runs them: in place on a canvas-sized buffer.
void image_to_pixmap_stage(benchmark::State& state, const SizeData& data) {
    for (auto _ : state) {
        state.PauseTiming();
        // The conversion consumes its input, so each iteration needs a new copy, made while the
        // clock is stopped.
        Rgba8Image image = copy_of(data.blurred);
        state.ResumeTiming();
        PremulPixmap pixmap = image_into_pixmap(std::move(image));
        benchmark::DoNotOptimize(pixmap.pixels.data());
    }
}

void pixmap_to_image_stage(benchmark::State& state, const SizeData& data) {
    for (auto _ : state) {
        state.PauseTiming();
        Rgba8Image image = copy_of(data.blurred);
        // Moves the bytes into a pixmap as they are, with no conversion, so the timed call below
        // is the only one that changes the pixel format.
        PremulPixmap pixmap{image.width, image.height, std::move(image.pixels)};
        state.ResumeTiming();
        Rgba8Image back = pixmap_to_image(std::move(pixmap));
        benchmark::DoNotOptimize(back.pixels.data());
    }
}

// The radius is a template parameter so that each instantiation is a plain function that fits the
// Body pointer type. The shadow canvas keeps the margins computed for a blur of 20, whatever the
// radius, so results for 20 and 200 cover the same number of pixels.
template <int kRadius>
void blur_horizontal(benchmark::State& state, const SizeData& data) {
    Rgba8Image target = copy_of(data.shadow);
    for (auto _ : state) {
        // The source is only read and the target is overwritten each time, so no pause or reset is
        // needed between iterations.
        box_blur_horizontal_into(data.shadow, kRadius, target);
        benchmark::DoNotOptimize(target.pixels.data());
    }
}

template <int kRadius>
void blur_vertical(benchmark::State& state, const SizeData& data) {
    Rgba8Image source = copy_of(data.shadow);
    // The vertical pass is given rows that are already blurred, as it would meet them in the
    // four-pass sequence.
    box_blur_horizontal_into(data.shadow, kRadius, source);
    Rgba8Image target = copy_of(data.shadow);
    for (auto _ : state) {
        box_blur_vertical_into(source, kRadius, target);
        benchmark::DoNotOptimize(target.pixels.data());
    }
}

template <int kRadius>
void blur_four_passes(benchmark::State& state, const SizeData& data) {
    Rgba8Image image = copy_of(data.shadow);
    Rgba8Image spare = copy_of(data.shadow);
    for (auto _ : state) {
        state.PauseTiming();
        // The fourth pass leaves its result in image, so the starting pixels are restored each
        // time; otherwise every iteration would blur the output of the one before. Reusing both
        // buffers keeps allocation out of the measurement.
        std::memcpy(image.pixels.data(), data.shadow.pixels.data(), image.pixels.size);
        state.ResumeTiming();
        box_blur_horizontal_into(image, kRadius, spare);
        box_blur_vertical_into(spare, kRadius, image);
        box_blur_horizontal_into(image, kRadius, spare);
        box_blur_vertical_into(spare, kRadius, image);
        benchmark::DoNotOptimize(image.pixels.data());
    }
}

// The passes as the drop shadow runs them for a colourless shadow: on its alpha plane alone.
template <int kRadius>
void blur_plane_four_passes(benchmark::State& state, const SizeData& data) {
    const std::uint64_t w = data.shadow.width, h = data.shadow.height;
    ByteBuffer alpha = uninitialised_bytes(w * h);
    // Alpha is the last of a pixel's four bytes: pixel 2 takes its value from byte 2 * 4 + 3 = 11.
    // The plane therefore holds a quarter of the image's bytes.
    for (std::uint64_t i = 0; i < w * h; ++i)
        alpha.data()[i] = data.shadow.pixels.data()[i * 4 + 3];
    ByteBuffer plane = uninitialised_bytes(w * h);
    ByteBuffer spare = uninitialised_bytes(w * h);
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(plane.data(), alpha.data(), w * h);
        state.ResumeTiming();
        // Same ping-pong as the four-byte version: rows go from plane to spare and columns from
        // spare to plane, so the result ends in plane, which is why that is the buffer refilled
        // from alpha.
        blur_plane_rows(plane.data(), spare.data(), w, h, kRadius);
        blur_plane_columns(spare.data(), plane.data(), w, h, kRadius);
        blur_plane_rows(plane.data(), spare.data(), w, h, kRadius);
        blur_plane_columns(spare.data(), plane.data(), w, h, kRadius);
        benchmark::DoNotOptimize(plane.data());
    }
}

void rounded_corners(benchmark::State& state, const SizeData& data) {
    for (auto _ : state) {
        state.PauseTiming();
        Rgba8Image image = copy_of(data.screenshot);
        state.ResumeTiming();
        Rgba8Image out = apply_rounded_corners(std::move(image), kCornerRadius);
        benchmark::DoNotOptimize(out.pixels.data());
    }
}

void drop_shadow(benchmark::State& state, const SizeData& data) {
    for (auto _ : state) {
        state.PauseTiming();
        // Starts from the image with its corners already rounded, as the effect does in
        // whole_pipeline, where it follows apply_rounded_corners.
        Rgba8Image image = copy_of(data.rounded);
        state.ResumeTiming();
        Rgba8Image out =
            apply_drop_shadow(std::move(image), kBlur, kOffsetX, kOffsetY, 0, 0, 0, kShadowAlpha);
        benchmark::DoNotOptimize(out.pixels.data());
    }
}

void png_encode(benchmark::State& state, const SizeData& data) {
    for (auto _ : state) {
        auto png = encode_png(data.canvas);
        benchmark::DoNotOptimize(png);
    }
}

// Decode, both effects and the encode, as one run does them (without process start-up and
// the hand-off).
void whole_pipeline(benchmark::State& state, const SizeData& data) {
    for (auto _ : state) {
        // Each iteration starts from the file, so there is nothing to restore and no pause. The
        // result is used without a check because data_for has already loaded this same file and
        // throws if that fails.
        auto loaded = load_image(data.png_path);
        Rgba8Image image = apply_rounded_corners(std::move(loaded).value(), kCornerRadius);
        image =
            apply_drop_shadow(std::move(image), kBlur, kOffsetX, kOffsetY, 0, 0, 0, kShadowAlpha);
        auto png = encode_png(image);
        benchmark::DoNotOptimize(png);
    }
}

void register_one(const std::string& label, Kind kind, std::uint32_t width, std::uint32_t height,
                  Body body) {
    benchmark::RegisterBenchmark(label.c_str(),
                                 [body, kind, width, height](benchmark::State& state) {
                                     const SizeData& data = data_for(kind, width, height);
                                     body(state, data);
                                     set_canvas_bytes(state, data);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

void register_all() {
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
        {1920, 1080}, {2560, 1440}, {3840, 2160}};
    // On the photo-like canvas: the compressors, and reading a PNG whose rows are mostly
    // Average and Paeth filtered.
    const std::pair<const char*, Body> photo_stages[] = {
        {"decode_png", decode_png},
        {"decode_png_rgb", decode_png_rgb},
        {"unfilter_rgba", unfilter<4>},
        {"unfilter_rgb", unfilter<3>},
        {"baseline_deflate", baseline_deflate},
        {"isal_deflate_l1", isal_deflate<1>},
        {"isal_deflate_l2", isal_deflate<2>},
        {"isal_deflate_l3", isal_deflate<3>},
        {"png_encode", png_encode},
    };
    const std::pair<const char*, Body> stages[] = {
        {"baseline_copy", baseline_copy},
        {"baseline_deflate", baseline_deflate},
        {"isal_deflate_l1", isal_deflate<1>},
        {"isal_deflate_l2", isal_deflate<2>},
        {"isal_deflate_l3", isal_deflate<3>},
        {"decode_png", decode_png},
        {"decode_png_rgb", decode_png_rgb},
        {"unfilter_rgba", unfilter<4>},
        {"unfilter_rgb", unfilter<3>},
        {"image_to_pixmap", image_to_pixmap_stage},
        {"pixmap_to_image", pixmap_to_image_stage},
        {"blur_horizontal_r20", blur_horizontal<20>},
        {"blur_vertical_r20", blur_vertical<20>},
        {"blur_four_passes_r20", blur_four_passes<20>},
        {"blur_horizontal_r200", blur_horizontal<200>},
        {"blur_vertical_r200", blur_vertical<200>},
        {"blur_four_passes_r200", blur_four_passes<200>},
        {"blur_plane_four_passes_r20", blur_plane_four_passes<20>},
        {"blur_plane_four_passes_r200", blur_plane_four_passes<200>},
        {"rounded_corners", rounded_corners},
        {"drop_shadow", drop_shadow},
        {"png_encode", png_encode},
        {"whole_pipeline", whole_pipeline},
    };
    const auto size_label = [](std::uint32_t width, std::uint32_t height) {
        return std::to_string(width) + "x" + std::to_string(height);
    };
    for (const auto& [width, height] : sizes) {
        for (const auto& [name, body] : stages) {
            register_one(std::string(name) + "/" + size_label(width, height), Kind::screenshot,
                         width, height, body);
        }
    }
    const auto [width, height] = sizes[std::size(sizes) - 1];
    for (const auto& [name, body] : photo_stages) {
        register_one(std::string(name) + "/photo-" + size_label(width, height), Kind::photo, width,
                     height, body);
    }
}

}  // namespace
}  // namespace morvex::bench

int main(int argc, char** argv) {
    // Initialize takes the library's own flags out of argv, so whatever remains besides the
    // program name is reported as an error. Registration has to come before the run, which only
    // sees benchmarks already registered.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    morvex::bench::register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
