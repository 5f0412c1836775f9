#pragma once
// Reverses the five PNG filters on the scanlines of 8-bit RGB (3 bytes a pixel) and RGBA (4)
// images: each byte is its filtered byte plus its predictor from the bytes already unfiltered,
// modulo 256. Vector code (SSE2 on every x86-64 processor, AVX2 where the processor has it,
// chosen once at run time) gives the same bytes as the plain loop.

#include <cstddef>
#include <cstdint>

namespace morvex {

enum class UnfilterCode { Plain, Sse2, Avx2 };

// The best code this processor runs.
UnfilterCode unfilter_code();

// One row of `n` bytes under filter `type` (0 to 4) with `bpp` bytes a pixel (3 or 4): `raw`
// the filtered bytes, `prev` the row above unfiltered (zeros for the first row), `out` the
// result, which lies apart from `raw` or at least one byte before it (rows unfiltered in place).
void unfilter_row(UnfilterCode code, int type, const std::uint8_t* raw, const std::uint8_t* prev,
                  std::uint8_t* out, std::size_t n, unsigned bpp);

// `height` scanlines, each a filter byte and `row_bytes` bytes, from `scanlines` into `out`, the
// rows without gaps; `out` may be `scanlines` itself, the rows moving up by one byte each as
// their filter bytes drop out. False for a filter type beyond 4.
bool unfilter_scanlines(const std::uint8_t* scanlines, std::uint8_t* out, std::size_t row_bytes,
                        std::uint32_t height, unsigned bpp);

}  // namespace morvex
