#pragma once
// The 2D drawing layer of the effects: outlines filled with anti-aliased coverage (cairo) and
// composites on premultiplied RGBA pixmaps (pixman, or a plain copy where the blend is an
// exact copy). Positions are integer pixel offsets; whatever falls outside a destination is
// dropped. Every pixmap size the effects allow works: composites are cut into pieces that the
// compositor takes (see kCompositeSideLimit).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "effects/premul_pixmap.hpp"

typedef struct _cairo_surface cairo_surface_t;

namespace morvex {

// A path point in pixels; double precision holds every pixel edge of every pixmap exactly.
struct Point {
    double x = 0;
    double y = 0;
};

enum class PathVerb { move_to, line_to, quad_to, close };

// One path step; `control` is used by quad_to only.
struct PathStep {
    PathVerb verb;
    Point control;
    Point end;
};

// A finished path: every coordinate finite, its extent on each axis below FLT_MAX.
struct OutlinePath {
    std::vector<PathStep> steps;
};

// Finishes the steps into a path, or nothing when a coordinate is not finite or the extent
// on an axis (largest minus smallest, in double) reaches the largest finite float.
std::optional<OutlinePath> finish_path(std::vector<PathStep> steps);

struct SurfaceDeleter {
    void operator()(cairo_surface_t* surface) const noexcept;
};

// 8-bit coverage of a rectangle of pixels, 0 outside the outline and 255 inside.
struct CoverageTile {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface;
};

// The largest side of one compositor call: pixman draws nothing at all when a composite's
// extent plus one does not fit a signed 16-bit number, or a source or mask image is 32767
// pixels or more on a side.
inline constexpr std::uint32_t kCompositeSideLimit = 32766;

// The largest side of one coverage tile: cairo fills a tile through the same compositor.
inline constexpr std::uint32_t kCoverageTileLimit = kCompositeSideLimit;

// The anti-aliased non-zero coverage of `path` over the pixels [x0, x0 + width) ×
// [y0, y0 + height), each side 1 to kCoverageTileLimit. Equal to the same rectangle of a
// fill of the whole outline into a pixmap of any size containing it.
CoverageTile fill_coverage(const OutlinePath& path, std::int64_t x0, std::int64_t y0,
                           std::uint32_t width, std::uint32_t height);

// Destination-in: scales the pixels of `target` from (x0, y0) on by the tile's coverage.
// The tile must lie inside the target (checked).
void mask_with_coverage(PremulPixmap& target, std::uint32_t x0, std::uint64_t y0,
                        const CoverageTile& tile);

// Blend mode source: the covered pixels take the source's four bytes exactly.
void draw_source(PremulPixmap& target, std::int32_t x, std::int32_t y, const PremulPixmap& source);
// Blend mode source-over, with the rasteriser's rounding.
void draw_source_over(PremulPixmap& target, std::int32_t x, std::int32_t y,
                      const PremulPixmap& source);

}  // namespace morvex
