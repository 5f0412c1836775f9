/*
 * Closes a held descriptor at destruction or when move assignment replaces it.
 */
#include "front_end/base/file_descriptor.hpp"

#include <unistd.h>

namespace morvex {

FdCloser& FdCloser::operator=(FdCloser&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = other.fd;
        // Otherwise both destructors would close the same number.
        other.fd = -1;
    }
    return *this;
}

FdCloser::~FdCloser() {
    if (fd >= 0) ::close(fd);
}

}  // namespace morvex
