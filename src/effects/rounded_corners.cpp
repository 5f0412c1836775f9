#include "effects/rounded_corners.hpp"

#include <cmath>
#include <vector>

#include "effects/effect_limits.hpp"
#include "effects/internal_check.hpp"
#include "effects/pixel_conversions.hpp"

namespace morvex {

namespace {

// The smaller of a and b; b when a is NaN.
double smaller(double a, double b) {
    return a < b ? a : b;
}

// One axis of the region the corner curves can touch: [0, k) and [n - k, n), merged into
// [0, n) where they meet.
struct Span {
    std::uint64_t begin, end;
};

std::vector<Span> corner_spans(std::uint64_t n, std::uint64_t k) {
    if (k >= n || 2 * k >= n) return {{0, n}};
    return {{0, k}, {n - k, n}};
}

}  // namespace

double corner_radius_used(std::uint32_t width, std::uint32_t height, float corner_radius) {
    return smaller(smaller(corner_radius, width * 0.5), height * 0.5);
}

std::optional<OutlinePath> rounded_rect_path(std::uint32_t width, std::uint32_t height, double r) {
    r += 0.0;  // negative zero gives the points of zero
    // A side's far corner less r. Up to 2^24 pixels a side is a float exactly, and there the
    // difference is the single-precision one it has always been; a longer side has no float,
    // and its corners are placed exactly in double precision.
    auto less_r = [r](std::uint32_t side) -> double {
        if (side <= kFloatExactSide) return static_cast<float>(side) - static_cast<float>(r);
        return side - r;
    };
    const double w = width;
    const double h = height;
    const double wr = less_r(width);
    const double hr = less_r(height);
    auto step = [](PathVerb verb, Point control, Point end) {
        return PathStep{verb, control, end};
    };
    std::vector<PathStep> steps = {
        step(PathVerb::move_to, {}, {r, 0}),      step(PathVerb::line_to, {}, {wr, 0}),
        step(PathVerb::quad_to, {w, 0}, {w, r}),  step(PathVerb::line_to, {}, {w, hr}),
        step(PathVerb::quad_to, {w, h}, {wr, h}), step(PathVerb::line_to, {}, {r, h}),
        step(PathVerb::quad_to, {0, h}, {0, hr}), step(PathVerb::line_to, {}, {0, r}),
        step(PathVerb::quad_to, {0, 0}, {r, 0}),  step(PathVerb::close, {}, {}),
    };
    return finish_path(std::move(steps));
}

std::optional<std::string> rounded_corners_limit(std::uint32_t width, std::uint32_t height,
                                                 float corner_radius) {
    if (auto why = pixmap_size_limit("image", width, height)) return why;
    if (!rounded_rect_path(width, height, corner_radius_used(width, height, corner_radius))) {
        return "corner radius " + format_float(corner_radius) +
               " is too far below zero to form an outline";
    }
    return std::nullopt;
}

namespace {

// The corner squares of side ceil(r) as row and column spans: each square, or two or four of
// them where they meet, is one tile, so that no curve crosses a tile's edge and the coverage
// equals that of one fill over the whole image. No tiles for a radius of zero or below.
struct CornerTiles {
    std::vector<Span> rows;
    std::vector<Span> columns;
};

CornerTiles corner_tiles(std::uint32_t width, std::uint32_t height, double r) {
    if (!(r > 0.0)) return {};
    const auto k = static_cast<std::uint64_t>(std::ceil(r));
    return CornerTiles{corner_spans(height, k), corner_spans(width, k)};
}

// Calls each_row(first pixel, count) for every row piece of every tile.
template <typename EachRow>
void for_tile_rows(Rgba8Image& image, const CornerTiles& tiles, EachRow each_row) {
    for (const Span& ys : tiles.rows) {
        for (std::uint64_t y = ys.begin; y < ys.end; ++y) {
            std::uint8_t* row = image.pixels.data() + y * image.width * 4;
            for (const Span& xs : tiles.columns) each_row(row + xs.begin * 4, xs.end - xs.begin);
        }
    }
}

// Everything outside the tiles passes both conversions: whole rows between the row spans, and
// the columns between the column spans of the rows inside them.
void round_trip_outside_tiles(Rgba8Image& image, const CornerTiles& tiles) {
    const std::uint64_t row_pixels = image.width;
    std::uint64_t next_row = 0;
    auto round_trip_rows = [&](std::uint64_t end) {
        if (end > next_row) {
            round_trip_pixels(image.pixels.data() + next_row * row_pixels * 4,
                              (end - next_row) * row_pixels);
        }
    };
    for (const Span& ys : tiles.rows) {
        round_trip_rows(ys.begin);
        for (std::uint64_t y = ys.begin; y < ys.end; ++y) {
            std::uint8_t* row = image.pixels.data() + y * row_pixels * 4;
            std::uint64_t x = 0;
            for (const Span& xs : tiles.columns) {
                round_trip_pixels(row + x * 4, xs.begin - x);
                x = xs.end;
            }
            round_trip_pixels(row + x * 4, row_pixels - x);
        }
        next_row = ys.end;
    }
    round_trip_rows(image.height);
}

// Destination-in with the outline's coverage over every tile, in pieces the coverage tiles
// can hold.
void mask_tiles(PremulPixmap& pixmap, const OutlinePath& outline, const CornerTiles& tiles) {
    for (const Span& ys : tiles.rows) {
        for (const Span& xs : tiles.columns) {
            for (std::uint64_t y = ys.begin; y < ys.end; y += kCoverageTileLimit) {
                const auto th = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(kCoverageTileLimit, ys.end - y));
                for (std::uint64_t x = xs.begin; x < xs.end; x += kCoverageTileLimit) {
                    const auto tw = static_cast<std::uint32_t>(
                        std::min<std::uint64_t>(kCoverageTileLimit, xs.end - x));
                    const CoverageTile tile = fill_coverage(outline, static_cast<std::int64_t>(x),
                                                            static_cast<std::int64_t>(y), tw, th);
                    mask_with_coverage(pixmap, static_cast<std::uint32_t>(x), y, tile);
                }
            }
        }
    }
}

}  // namespace

Rgba8Image apply_rounded_corners(Rgba8Image image, float corner_radius) {
    const std::uint32_t width = image.width;
    const std::uint32_t height = image.height;
    check_internal(pixmap_size_ok(width, height), "image size that a pixmap takes");
    const double r = corner_radius_used(width, height, corner_radius);
    const std::optional<OutlinePath> outline = rounded_rect_path(width, height, r);
    check_internal(outline.has_value(), "outline of a radius that the limit let through");

    // A radius of zero or below leaves the outline enclosing every pixel wholly, and every
    // pixel outside the four corner squares of side ceil(r) lies wholly inside it: there the
    // coverage is 255, destination-in changes nothing, and the pixel only passes through the
    // two conversions, which one table lookup does (and which leave opaque pixels as they are).
    // Only the squares are premultiplied, filled, masked and demultiplied.
    const CornerTiles tiles = corner_tiles(width, height, r);
    round_trip_outside_tiles(image, tiles);
    for_tile_rows(image, tiles, [](std::uint8_t* first, std::uint64_t count) {
        premultiply_pixels(first, count);
    });
    PremulPixmap pixmap{width, height, std::move(image.pixels)};
    mask_tiles(pixmap, *outline, tiles);
    image.pixels = std::move(pixmap.pixels);
    for_tile_rows(image, tiles, [](std::uint8_t* first, std::uint64_t count) {
        demultiply_pixels(first, count);
    });
    return image;
}

}  // namespace morvex
