// The effects' limit checks and margin arithmetic with unbounded sizes and floats. Nothing
// is allocated; where a check lets a size through, that size must be one the effects can
// make: a canvas whose sums did not wrap, narrower than 2^29 and within the byte limit.

#include <cstddef>
#include <cstdint>

#include "effects/drop_shadow.hpp"
#include "effects/effect_limits.hpp"
#include "effects/premul_pixmap.hpp"
#include "effects/rounded_corners.hpp"
#include "fuzz_byte_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    morvex::fuzzing::ByteSource in{data, size};
    const auto width = in.take<std::uint32_t>();
    const auto height = in.take<std::uint32_t>();
    const float radius = in.take<float>();
    const float blur = in.take<float>();
    const float dx = in.take<float>();
    const float dy = in.take<float>();

    if (!morvex::rounded_corners_limit(width, height, radius)) {
        if (width == 0 || height == 0 || width >= morvex::kPixmapWidthLimit) __builtin_trap();
        const double r = morvex::corner_radius_used(width, height, radius);
        if (!morvex::rounded_rect_path(width, height, r)) __builtin_trap();
    }

    const morvex::ShadowMargins m = morvex::shadow_margins(width, height, blur, dx, dy);
    (void)morvex::silhouette_position(m, dx, dy);
    if (!morvex::drop_shadow_limit(width, height, blur, dx, dy)) {
        const std::uint64_t canvas_width = std::uint64_t{width} + m.left + m.right;
        const std::uint64_t canvas_height = std::uint64_t{height} + m.top + m.bottom;
        if (canvas_width != m.canvas_width || canvas_height != m.canvas_height) __builtin_trap();
        if (canvas_width == 0 || canvas_width >= morvex::kPixmapWidthLimit) __builtin_trap();
        if (canvas_height == 0 || canvas_height > INT32_MAX) __builtin_trap();
        if (canvas_width * canvas_height * 4 > morvex::kBufferByteLimit) __builtin_trap();
        const morvex::SilhouettePosition at = morvex::silhouette_position(m, dx, dy);
        if (std::int64_t{at.x} + width > INT32_MAX) __builtin_trap();
        if (std::int64_t{at.y} + height > INT32_MAX) __builtin_trap();
    }
    return 0;
}
