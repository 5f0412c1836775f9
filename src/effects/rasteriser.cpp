#include "effects/rasteriser.hpp"

#include <cairo.h>
#include <pixman.h>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "effects/internal_check.hpp"

namespace morvex {

namespace {

// Local coordinates are held within this distance of the tile, well inside the range of
// cairo's fixed-point device coordinates (about ±8.3 million).
constexpr double kLocalReach = 4194304.0;

// How far the flattened corner curves may stray from the true curves, in pixels. Cairo's
// default of 0.1 loses a visible part of the coverage along small corners.
constexpr double kCurveTolerance = 0.01;

struct CairoDeleter {
    void operator()(cairo_t* cr) const noexcept { cairo_destroy(cr); }
};

struct PixmanDeleter {
    void operator()(pixman_image_t* image) const noexcept { pixman_image_unref(image); }
};
using PixmanImage = std::unique_ptr<pixman_image_t, PixmanDeleter>;

// Pixels of one compositor call: at most kCompositeSideLimit a side, and every byte offset
// inside them an int, as pixman computes them.
PixmanImage wrap_pixels(pixman_format_code_t format, std::uint8_t* first, std::uint64_t width,
                        std::uint64_t height, std::uint64_t stride) {
    check_internal(width >= 1 && width <= kCompositeSideLimit && height >= 1 &&
                       height <= kCompositeSideLimit && stride % 4 == 0 &&
                       height * stride <= INT32_MAX,
                   "compositor image within the compositor's limits");
    PixmanImage image(pixman_image_create_bits(
        format, static_cast<int>(width), static_cast<int>(height),
        reinterpret_cast<std::uint32_t*>(first), static_cast<int>(stride)));
    if (!image) throw std::bad_alloc();  // only its header is allocated
    return image;
}

// Cuts a composite of columns × rows pixels, over images whose rows are at most `stride`
// bytes apart, into pieces that wrap_pixels takes: `draw(x, y, width, height)` for each.
// Chunks of 2^14 columns keep each piece's start four-byte aligned in one-byte masks.
template <typename Draw>
void in_pieces(std::uint64_t columns, std::uint64_t rows, std::uint64_t stride, Draw&& draw) {
    constexpr std::uint64_t kChunkColumns = std::uint64_t{1} << 14;
    constexpr std::uint64_t kBandRows = std::uint64_t{1} << 10;
    static_assert(kChunkColumns <= kCompositeSideLimit && kBandRows <= kCompositeSideLimit);
    const std::uint64_t band = std::clamp<std::uint64_t>(INT32_MAX / stride, 1, kBandRows);
    for (std::uint64_t y = 0; y < rows; y += band) {
        for (std::uint64_t x = 0; x < columns; x += kChunkColumns) {
            draw(x, y, std::min(kChunkColumns, columns - x), std::min(band, rows - y));
        }
    }
}

// A cairo status that is not success: allocation failure, or a broken precondition.
[[noreturn]] void cairo_failed(cairo_status_t status, const char* file = __builtin_FILE(),
                               unsigned line = __builtin_LINE(),
                               const char* function = __builtin_FUNCTION()) {
    if (status == CAIRO_STATUS_NO_MEMORY) throw std::bad_alloc();
    internal_error(cairo_status_to_string(status), file, line, function);
}

struct LocalPoint {
    double x;
    double y;
};

// A path point moved into tile coordinates. Coordinates beyond the reach are pulled back to
// it: the outline's far parts are axis-parallel edges and corner curves lying wholly beyond
// the reach, and pulling them in leaves the winding number over the tile unchanged.
LocalPoint local(Point p, std::int64_t x0, std::int64_t y0) {
    const double x = p.x - static_cast<double>(x0);
    const double y = p.y - static_cast<double>(y0);
    return {std::clamp(x, -kLocalReach, kLocalReach), std::clamp(y, -kLocalReach, kLocalReach)};
}

// Copies the rectangle of `source` that lands inside `target` at (x, y): the clipped extent
// as [sx0, sx1) × [sy0, sy1) in source pixels. Empty when nothing lands.
struct Overlap {
    std::uint64_t sx0, sx1, sy0, sy1;
    // The target pixel that receives source pixel (sx0, sy0).
    std::uint64_t tx0, ty0;
    bool empty() const { return sx0 >= sx1 || sy0 >= sy1; }
};

// Clips in target coordinates, then shifts back by (x, y) to get source coordinates. A source 30
// wide at x = -10 on a target 100 wide covers target columns 0 to 20, hence source columns 10 to
// 30.
Overlap overlap(const PremulPixmap& target, std::int64_t x, std::int64_t y,
                const PremulPixmap& source) {
    const std::int64_t tx0 = std::max<std::int64_t>(x, 0);
    const std::int64_t ty0 = std::max<std::int64_t>(y, 0);
    const std::int64_t tx1 = std::min<std::int64_t>(x + source.width, target.width);
    const std::int64_t ty1 = std::min<std::int64_t>(y + source.height, target.height);
    // This must come before the unsigned casts: at x = 200 on a target 100 wide, tx1 - x is -100,
    // which would turn into a huge sx1 and make empty() false.
    if (tx0 >= tx1 || ty0 >= ty1) return Overlap{0, 0, 0, 0, 0, 0};
    return Overlap{static_cast<std::uint64_t>(tx0 - x), static_cast<std::uint64_t>(tx1 - x),
                   static_cast<std::uint64_t>(ty0 - y), static_cast<std::uint64_t>(ty1 - y),
                   static_cast<std::uint64_t>(tx0),     static_cast<std::uint64_t>(ty0)};
}

}  // namespace

std::optional<OutlinePath> finish_path(std::vector<PathStep> steps) {
    double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    bool any = false;
    auto take = [&](Point p) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
        if (!any) {
            min_x = max_x = p.x;
            min_y = max_y = p.y;
            any = true;
        }
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
        return true;
    };
    for (const PathStep& step : steps) {
        if (step.verb == PathVerb::close) continue;
        if (step.verb == PathVerb::quad_to && !take(step.control)) return std::nullopt;
        if (!take(step.end)) return std::nullopt;
    }
    if (max_x - min_x >= FLT_MAX || max_y - min_y >= FLT_MAX) return std::nullopt;
    return OutlinePath{std::move(steps)};
}

void SurfaceDeleter::operator()(cairo_surface_t* surface) const noexcept {
    cairo_surface_destroy(surface);
}

CoverageTile fill_coverage(const OutlinePath& path, std::int64_t x0, std::int64_t y0,
                           std::uint32_t width, std::uint32_t height) {
    check_internal(
        width >= 1 && width <= kCoverageTileLimit && height >= 1 && height <= kCoverageTileLimit,
        "coverage tile within the tile limit");
    CoverageTile tile{width, height,
                      std::unique_ptr<cairo_surface_t, SurfaceDeleter>(cairo_image_surface_create(
                          CAIRO_FORMAT_A8, static_cast<int>(width), static_cast<int>(height)))};
    if (const cairo_status_t status = cairo_surface_status(tile.surface.get()))
        cairo_failed(status);
    std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(tile.surface.get()));
    if (const cairo_status_t status = cairo_status(cr.get())) cairo_failed(status);
    cairo_set_source_rgba(cr.get(), 1.0, 1.0, 1.0, 1.0);
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
    cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_DEFAULT);
    cairo_set_fill_rule(cr.get(), CAIRO_FILL_RULE_WINDING);
    cairo_set_tolerance(cr.get(), kCurveTolerance);
    LocalPoint current{0, 0};
    for (const PathStep& step : path.steps) {
        switch (step.verb) {
            case PathVerb::move_to:
                current = local(step.end, x0, y0);
                cairo_move_to(cr.get(), current.x, current.y);
                break;
            case PathVerb::line_to:
                current = local(step.end, x0, y0);
                cairo_line_to(cr.get(), current.x, current.y);
                break;
            case PathVerb::quad_to: {
                // The quadratic as the cubic that traces exactly the same curve.
                const LocalPoint c = local(step.control, x0, y0);
                const LocalPoint e = local(step.end, x0, y0);
                const double t = 2.0 / 3.0;
                cairo_curve_to(cr.get(), current.x + t * (c.x - current.x),
                               current.y + t * (c.y - current.y), e.x + t * (c.x - e.x),
                               e.y + t * (c.y - e.y), e.x, e.y);
                current = e;
                break;
            }
            case PathVerb::close:
                cairo_close_path(cr.get());
                break;
        }
    }
    cairo_fill(cr.get());
    if (const cairo_status_t status = cairo_status(cr.get())) cairo_failed(status);
    cairo_surface_flush(tile.surface.get());
    return tile;
}

void mask_with_coverage(PremulPixmap& target, std::uint32_t x0, std::uint64_t y0,
                        const CoverageTile& tile) {
    check_internal(
        std::uint64_t{x0} + tile.width <= target.width && y0 + tile.height <= target.height,
        "coverage tile inside the target");
    const std::uint64_t stride = std::uint64_t{target.width} * 4;
    std::uint8_t* coverage = cairo_image_surface_get_data(tile.surface.get());
    const auto coverage_stride =
        static_cast<std::uint64_t>(cairo_image_surface_get_stride(tile.surface.get()));
    std::uint8_t* first = target.pixels.data() + y0 * stride + std::uint64_t{x0} * 4;
    in_pieces(
        tile.width, tile.height, std::max(stride, coverage_stride),
        [&](std::uint64_t x, std::uint64_t y, std::uint64_t columns, std::uint64_t rows) {
            PixmanImage mask = wrap_pixels(PIXMAN_a8, coverage + y * coverage_stride + x, columns,
                                           rows, coverage_stride);
            PixmanImage dest =
                wrap_pixels(PIXMAN_a8b8g8r8, first + y * stride + x * 4, columns, rows, stride);
            pixman_image_composite32(PIXMAN_OP_IN_REVERSE, mask.get(), nullptr, dest.get(), 0, 0, 0,
                                     0, 0, 0, static_cast<int>(columns), static_cast<int>(rows));
        });
}

void draw_source(PremulPixmap& target, std::int32_t x, std::int32_t y, const PremulPixmap& source) {
    const Overlap o = overlap(target, x, y, source);
    if (o.empty()) return;
    const std::uint64_t target_stride = std::uint64_t{target.width} * 4;
    const std::uint64_t source_stride = std::uint64_t{source.width} * 4;
    const std::size_t row_bytes = (o.sx1 - o.sx0) * 4;
    for (std::uint64_t sy = o.sy0; sy < o.sy1; ++sy) {
        // Rows are copied singly because the strides may differ; source and target must not share
        // memory, as memcpy forbids overlap.
        std::memcpy(target.pixels.data() + (o.ty0 + sy - o.sy0) * target_stride + o.tx0 * 4,
                    source.pixels.data() + sy * source_stride + o.sx0 * 4, row_bytes);
    }
}

void draw_source_over(PremulPixmap& target, std::int32_t x, std::int32_t y,
                      const PremulPixmap& source) {
    const Overlap o = overlap(target, x, y, source);
    if (o.empty()) return;
    const std::uint64_t target_stride = std::uint64_t{target.width} * 4;
    const std::uint64_t source_stride = std::uint64_t{source.width} * 4;
    std::uint8_t* to = target.pixels.data() + o.ty0 * target_stride + o.tx0 * 4;
    auto* from = const_cast<std::uint8_t*>(source.pixels.data()) + o.sy0 * source_stride +
                 o.sx0 * 4;  // only read
    in_pieces(o.sx1 - o.sx0, o.sy1 - o.sy0, std::max(target_stride, source_stride),
              [&](std::uint64_t px, std::uint64_t py, std::uint64_t columns, std::uint64_t rows) {
                  PixmanImage src = wrap_pixels(PIXMAN_a8b8g8r8, from + py * source_stride + px * 4,
                                                columns, rows, source_stride);
                  PixmanImage dest = wrap_pixels(PIXMAN_a8b8g8r8, to + py * target_stride + px * 4,
                                                 columns, rows, target_stride);
                  pixman_image_composite32(PIXMAN_OP_OVER, src.get(), nullptr, dest.get(), 0, 0, 0,
                                           0, 0, 0, static_cast<int>(columns),
                                           static_cast<int>(rows));
              });
}

}  // namespace morvex
