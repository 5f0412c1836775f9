#include "effects/internal_check.hpp"

#include <cstdio>
#include <cstdlib>

namespace morvex {

void internal_error(const char* what, std::source_location where) noexcept {
    std::fprintf(stderr, "Internal error: %s (%s:%u, %s)\n", what, where.file_name(),
                 static_cast<unsigned>(where.line()), where.function_name());
    std::fflush(stderr);
    std::abort();
}

}  // namespace morvex
