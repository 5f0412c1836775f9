/*
 * Prints one line to standard error, then aborts without unwinding.
 */
#include "effects/internal_check.hpp"

#include <cstdio>
#include <cstdlib>

namespace morvex {

void internal_error(const char* what, const char* file, unsigned line,
                    const char* function) noexcept {
    std::fprintf(stderr, "Internal error: %s (%s:%u, %s)\n", what, file, line, function);
    // abort() need not flush buffered streams.
    std::fflush(stderr);
    std::abort();
}

}  // namespace morvex
