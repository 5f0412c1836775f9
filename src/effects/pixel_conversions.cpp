#include "effects/pixel_conversions.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "effects/internal_check.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvex {

namespace {

// Pixels are read as 32-bit words with red in the low byte and alpha in the high one.
static_assert(std::endian::native == std::endian::little);

// f = a / 255, formed by one single-precision division.
float alpha_factor(std::uint8_t a) {
    return static_cast<float>(a) / 255.0f;
}

// The two rules in a form the compiler can evaluate, so that the tables are built at compile
// time instead of at every start: floor(c * a / 255) for the premultiplication (equal to the
// single-precision rule for every c and a), and the single-precision quotient rounded half
// away from zero by hand. A test checks every entry against the functions below.
constexpr std::uint8_t premultiplied(int c, int a) {
    return static_cast<std::uint8_t>(c * a / 255);
}

constexpr std::uint8_t demultiplied(int c, int a) {
    if (a == 0) return 0;
    const float q = static_cast<float>(c) / (static_cast<float>(a) / 255.0f);
    const auto whole = static_cast<std::uint32_t>(q);  // q >= 0: truncation is the floor
    const std::uint32_t n = q - static_cast<float>(whole) >= 0.5f ? whole + 1 : whole;
    return n > 255 ? 255 : static_cast<std::uint8_t>(n);
}

constexpr ConversionTables build_tables() {
    ConversionTables tables{};
    for (int a = 0; a < 256; ++a) {
        for (int c = 0; c < 256; ++c) {
            tables.premultiply[a * 256 + c] = premultiplied(c, a);
            tables.demultiply[a * 256 + c] = demultiplied(c, a);
            tables.round_trip[a * 256 + c] = demultiplied(premultiplied(c, a), a);
        }
    }
    return tables;
}

constexpr ConversionTables kTables = build_tables();

// Maps every pixel through one row of `table` chosen by its alpha; alpha itself stays.
// Branch-free: the rows for alpha 255 are the identity under both rules.
void convert_pixels(const std::uint8_t* source, std::uint8_t* target, std::uint64_t count,
                    const std::uint8_t* table) {
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint32_t p;
        std::memcpy(&p, source + i * 4, 4);
        const std::uint32_t a = p >> 24;
        const std::uint8_t* row = table + a * 256;
        const std::uint32_t q = row[p & 0xff] | std::uint32_t{row[(p >> 8) & 0xff]} << 8 |
                                std::uint32_t{row[(p >> 16) & 0xff]} << 16 | a << 24;
        std::memcpy(target + i * 4, &q, 4);
    }
}

}  // namespace

std::uint8_t premultiply_channel(std::uint8_t c, std::uint8_t a) {
    float p = static_cast<float>(c) * alpha_factor(a);
    if (p < 0.0f) p = 0.0f;
    if (p > 255.0f) p = 255.0f;
    return static_cast<std::uint8_t>(p);  // truncation toward zero
}

std::uint8_t demultiply_channel(std::uint8_t c, std::uint8_t a) {
    if (a == 0) return 0;
    const float q = static_cast<float>(c) / alpha_factor(a);
    const float n = std::round(q);  // halves away from zero
    return n > 255.0f ? 255 : static_cast<std::uint8_t>(n);
}

const ConversionTables& conversion_tables() {
    return kTables;
}

PremulPixmap image_to_pixmap(const Rgba8Image& image) {
    check_internal(pixmap_size_ok(image.width, image.height), "image size that a pixmap takes");
    const std::uint64_t count = std::uint64_t{image.width} * image.height;
    PremulPixmap pixmap{image.width, image.height, uninitialised_bytes(count * 4)};
    convert_pixels(image.pixels.data(), pixmap.pixels.data(), count,
                   conversion_tables().premultiply);
    return pixmap;
}

PremulPixmap image_into_pixmap(Rgba8Image&& image) {
    check_internal(pixmap_size_ok(image.width, image.height), "image size that a pixmap takes");
    const std::uint64_t count = std::uint64_t{image.width} * image.height;
    convert_pixels(image.pixels.data(), image.pixels.data(), count,
                   conversion_tables().premultiply);
    PremulPixmap pixmap{image.width, image.height, std::move(image.pixels)};
    image = Rgba8Image{};
    return pixmap;
}

Rgba8Image pixmap_to_image(PremulPixmap pixmap) {
    const std::uint64_t count = std::uint64_t{pixmap.width} * pixmap.height;
    convert_pixels(pixmap.pixels.data(), pixmap.pixels.data(), count,
                   conversion_tables().demultiply);
    return Rgba8Image{pixmap.width, pixmap.height, std::move(pixmap.pixels)};
}

void premultiply_pixels(std::uint8_t* pixels, std::uint64_t count) {
    convert_pixels(pixels, pixels, count, conversion_tables().premultiply);
}

void demultiply_pixels(std::uint8_t* pixels, std::uint64_t count) {
    convert_pixels(pixels, pixels, count, conversion_tables().demultiply);
}

void round_trip_pixels(std::uint8_t* pixels, std::uint64_t count) {
    const std::uint8_t* table = conversion_tables().round_trip;
    std::uint64_t i = 0;
#if defined(__SSE2__)
    // Four pixels at a time: when all four are opaque nothing changes.
    const __m128i colour_bits = _mm_set1_epi32(0x00ffffff);
    const __m128i ones = _mm_set1_epi32(-1);
    for (; i + 4 <= count; i += 4) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + i * 4));
        const __m128i opaque = _mm_cmpeq_epi32(_mm_or_si128(four, colour_bits), ones);
        if (_mm_movemask_epi8(opaque) != 0xffff)
            convert_pixels(pixels + i * 4, pixels + i * 4, 4, table);
    }
#endif
    convert_pixels(pixels + i * 4, pixels + i * 4, count - i, table);
}

}  // namespace morvex
