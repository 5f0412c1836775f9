#pragma once
// Conversions between straight-alpha images and premultiplied pixmaps. Both work in single
// precision with f = a / 255: premultiplying truncates c * f, demultiplying rounds c / f with
// halves away from zero. The pair is lossy for semi-transparent pixels.

#include <cstdint>

#include "effects/premul_pixmap.hpp"
#include "effects/rgba8_image.hpp"

namespace morvex {

// One colour channel c under alpha a: trunc(c * (a / 255)), all in single precision.
std::uint8_t premultiply_channel(std::uint8_t c, std::uint8_t a);
// One premultiplied channel under alpha a: min(round_half_away(c / (a / 255)), 255); 0 when
// a is 0.
std::uint8_t demultiply_channel(std::uint8_t c, std::uint8_t a);

// Both rules for every (c, a), indexed [a * 256 + c]; built once from the two functions
// above, so a lookup gives exactly their result.
struct ConversionTables {
    std::uint8_t premultiply[256 * 256];
    std::uint8_t demultiply[256 * 256];
    std::uint8_t round_trip[256 * 256];  // demultiply after premultiply
};
const ConversionTables& conversion_tables();

// A new pixmap of the image's size holding its premultiplied pixels; the image is only
// read. The size must be one a pixmap takes (checked); throws std::bad_alloc when memory
// runs out.
PremulPixmap image_to_pixmap(const Rgba8Image& image);

// The same conversion done in the image's own storage, which the pixmap takes over.
PremulPixmap image_into_pixmap(Rgba8Image&& image);

// The pixmap's pixels in straight alpha; the pixmap is consumed (its storage is reused).
Rgba8Image pixmap_to_image(PremulPixmap pixmap);

// The conversions on `count` pixels in place: premultiplied, demultiplied, or both one after
// the other (which leaves opaque pixels as they are and is skipped for them).
void premultiply_pixels(std::uint8_t* pixels, std::uint64_t count);
void demultiply_pixels(std::uint8_t* pixels, std::uint64_t count);
void round_trip_pixels(std::uint8_t* pixels, std::uint64_t count);

}  // namespace morvex
