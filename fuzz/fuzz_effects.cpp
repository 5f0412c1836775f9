// Both effects on small images with fuzzed settings, called exactly as the run driver calls
// them (each after its limit check), then the PNG encoding. Images stay at most 64 × 64 and
// the blur and offsets are folded into small ranges so that one input runs fast; NaN,
// infinities and negative values still come through. The limit checks themselves are
// fuzzed with unbounded values by fuzz_effect_limits.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "effects/drop_shadow.hpp"
#include "effects/rounded_corners.hpp"
#include "front_end/png/png_output.hpp"
#include "fuzz_byte_source.hpp"

namespace {

// Folds a finite value into (-range, range); NaN stays NaN and an infinity becomes NaN.
float fold(float value, float range) {
    return std::fmod(value, range);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    morvex::fuzzing::ByteSource in{data, size};
    const auto flags = in.take<std::uint8_t>();
    const std::uint32_t width = 1 + in.take<std::uint8_t>() % 64;
    const std::uint32_t height = 1 + in.take<std::uint8_t>() % 64;
    const float radius = in.take<float>();  // any value: the radius is clamped to the image
    const float blur = fold(in.take<float>(), 24);
    const float dx = fold(in.take<float>(), 80);
    const float dy = fold(in.take<float>(), 80);
    const auto color = in.take<std::uint32_t>();

    morvex::Rgba8Image image = morvex::blank_image(width, height);
    if (in.size > 0) {
        for (std::size_t i = 0; i < image.pixels.size; ++i) {
            image.pixels.data()[i] = in.data[i % in.size];
        }
    }

    if (flags & 1) {
        if (morvex::rounded_corners_limit(width, height, radius)) return 0;
        image = morvex::apply_rounded_corners(std::move(image), radius);
        if (image.width != width || image.height != height) __builtin_trap();
    }
    if (flags & 2) {
        if (morvex::drop_shadow_limit(image.width, image.height, blur, dx, dy)) return 0;
        const morvex::ShadowMargins m = morvex::shadow_margins(width, height, blur, dx, dy);
        image = morvex::apply_drop_shadow(std::move(image), blur, dx, dy, color & 0xFF,
                                          (color >> 8) & 0xFF, (color >> 16) & 0xFF, color >> 24);
        if (image.width != m.canvas_width || image.height != m.canvas_height) __builtin_trap();
        if (image.pixels.size != morvex::rgba_byte_count(image.width, image.height)) {
            __builtin_trap();
        }
    }
    auto png = morvex::encode_png(image);
    if (!png) __builtin_trap();  // every image the effects make can be encoded
    return 0;
}
