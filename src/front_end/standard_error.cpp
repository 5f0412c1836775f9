/*
 * Sends a text to descriptor 2 with plain write calls, continuing after short writes and
 * interruptions until all is written or a call fails otherwise.
 */
#include "front_end/standard_error.hpp"

#include <unistd.h>
#include <cerrno>

namespace morvex {

void write_standard_error(std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(2, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // nowhere left to report to
        }
    }
}

}  // namespace morvex
