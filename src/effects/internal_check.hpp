#pragma once
// Always-on checks of the effects' own preconditions. A failed check is a fault of the
// program, which no input can bring about: it names the broken condition and where it was
// checked on standard error and aborts, so that it is never taken for a lack of memory.

#include <source_location>

namespace morvex {

[[noreturn]] void internal_error(const char* what, std::source_location where) noexcept;

inline void check_internal(bool holds, const char* what,
                           std::source_location where = std::source_location::current()) {
    if (!holds) internal_error(what, where);
}

}  // namespace morvex
