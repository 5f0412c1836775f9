/*
 * Builds error chains and renders them as text. A chain starts as a single message, and each added
 * context goes in at the front, so index 0 is the outermost message and the last one the root
 * cause. Both text forms walk the chain in that order.
 */
#include "front_end/base/context_error.hpp"

#include <cstring>

#include "front_end/base/utf8.hpp"

namespace morvex {

ContextError error_message(std::string message) {
    ContextError error;
    error.messages.push_back(std::move(message));
    return error;
}

ContextError with_context(ContextError inner, std::string context) {
    inner.messages.insert(inner.messages.begin(), std::move(context));
    return inner;
}

std::string os_error_text(int errnum) {
    // strerror_r (GNU form) may or may not use the buffer; the result is what counts.
    char buffer[256];
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    // The system's text is repaired so that the message is valid UTF-8.
    return lossy_utf8(text) + " (os error " + std::to_string(errnum) + ")";
}

ContextError os_error(int errnum) {
    return error_message(os_error_text(errnum));
}

std::string one_line(const ContextError& error) {
    std::string out;
    for (std::size_t i = 0; i < error.messages.size(); ++i) {
        if (i > 0) out += ": ";
        out += error.messages[i];
    }
    return out;
}

std::string report_form(const ContextError& error) {
    // Needs at least one message: front() of an empty vector is undefined.
    std::string out = error.messages.front();
    const std::size_t causes = error.messages.size() - 1;
    if (causes == 0) return out;
    out += "\n\nCaused by:";
    const bool numbered = causes >= 2;
    // Lines up later lines of a cause with its first: seven columns for the five-wide number and
    // ": ", four for the plain indent.
    const std::string continuation(numbered ? 7 : 4, ' ');
    for (std::size_t i = 1; i <= causes; ++i) {
        out += '\n';
        if (numbered) {
            std::string number = std::to_string(i - 1);
            if (number.size() < 5) out.append(5 - number.size(), ' ');
            out += number;
            out += ": ";
        } else {
            out += "    ";
        }
        for (char c : error.messages[i]) {
            out += c;
            if (c == '\n') out += continuation;
        }
    }
    return out;
}

}  // namespace morvex
