#pragma once
// The one run-time choice of vector width: the blurs, the PNG filters and the PNG unfiltering
// take their AVX2 loops where wide_vectors() holds, their SSE2 ones otherwise, with the same
// bytes either way.

namespace morvex {

// Whether the processor has AVX2 (asked once per process) and the wide loops are allowed.
bool wide_vectors();

// For tests: allows (the default) or forbids the wide loops, so that both widths can be
// compared with the scalar rule on one machine.
void allow_wide_vectors(bool allowed);

}  // namespace morvex
