#pragma once
// Always-on checks of the effects' own preconditions. A failed check is a fault of the
// program, which no input can bring about: it names the broken condition and where it was
// checked on standard error and aborts, so that it is never taken for a lack of memory.

namespace morvex {

[[noreturn]] void internal_error(const char* what, const char* file, unsigned line,
                                 const char* function) noexcept;

// The place defaults to the caller's (the builtins, unlike std::source_location, are there in
// every compiler the project builds with).
inline void check_internal(bool holds, const char* what, const char* file = __builtin_FILE(),
                           unsigned line = __builtin_LINE(),
                           const char* function = __builtin_FUNCTION()) {
    if (!holds) internal_error(what, file, line, function);
}

}  // namespace morvex
