/*
 * Permits wide loops only when a process-wide switch and a cached processor query agree.
 */
#include "effects/cpu_features.hpp"

namespace morvex {

namespace {

// Not atomic, so change it only while no other thread calls wide_vectors().
bool wide_allowed = true;

bool processor_has_avx2() {
#if defined(__x86_64__)
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
#else
    return false;
#endif
}

}  // namespace

bool wide_vectors() {
    return wide_allowed && processor_has_avx2();
}

void allow_wide_vectors(bool allowed) {
    wide_allowed = allowed;
}

}  // namespace morvex
