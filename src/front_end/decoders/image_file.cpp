#include "front_end/decoders/image_file.hpp"

#include "front_end/decoders/decoded_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace morvex {

Result<ImageFile> open_image_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    ImageFile file;
    file.fd = FdCloser(fd);
    file.buffer = uninitialised_bytes(kImageReadBuffer);
    return file;
}

namespace {

Result<std::size_t> raw_read(int fd, std::uint8_t* out, std::size_t count) {
    for (;;) {
        const ssize_t n = ::read(fd, out, count);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return os_error(errno);
    }
}

// The buffer size a peek of `count` bytes grows to once the held bytes reach the buffer's
// end: for a regular file the bytes held, what is left of the file and one byte more, which
// finds its end, so that a whole-file peek reads into one buffer of the file's size; for
// anything else twice the buffer. Never more than `count`.
std::size_t grown_size(const ImageFile& file, std::size_t count) {
    const std::size_t held = file.end - file.pos;
    std::size_t wanted = 2 * file.buffer.size;
    struct stat st {};
    const off_t at = ::lseek(file.fd.fd, 0, SEEK_CUR);
    if (at >= 0 && ::fstat(file.fd.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= at) {
        wanted = held + static_cast<std::size_t>(st.st_size - at) + 1;
    }
    return std::max(kImageReadBuffer, std::min(count, wanted));
}

}  // namespace

Result<std::size_t> read_some(ImageFile& file, std::uint8_t* out, std::size_t count) {
    if (count == 0) return std::size_t{0};
    if (file.pos == file.end) {
        // Large reads bypass the buffer, as a buffered reader does once it is drained.
        if (count >= kImageReadBuffer) return raw_read(file.fd.fd, out, count);
        auto filled = raw_read(file.fd.fd, file.buffer.data(), kImageReadBuffer);
        MORVEX_TRY(filled);
        file.pos = 0;
        file.end = filled.value();
        if (file.end == 0) return std::size_t{0};
    }
    const std::size_t n = std::min(count, file.end - file.pos);
    std::memcpy(out, file.buffer.data() + file.pos, n);
    file.pos += n;
    return n;
}

Result<std::vector<std::uint8_t>> read_to_end(ImageFile& file) {
    std::vector<std::uint8_t> bytes;
    std::size_t used = 0;
    for (;;) {
        if (bytes.size() - used < kImageReadBuffer) {
            // The whole file is the decoder's working memory: it may not outgrow the
            // allowance, which also ends endless inputs such as /dev/zero.
            if (used >= kDecodedSizeAllowance) return memory_limit_exceeded();
            const std::size_t wanted =
                std::max<std::size_t>(bytes.size() * 2, used + kImageReadBuffer);
            bytes.resize(std::min<std::size_t>(wanted, kDecodedSizeAllowance + kImageReadBuffer));
        }
        auto n = read_some(file, bytes.data() + used, bytes.size() - used);
        MORVEX_TRY(n);
        if (n.value() == 0) break;
        used += n.value();
    }
    if (used > kDecodedSizeAllowance) return memory_limit_exceeded();
    bytes.resize(used);
    return bytes;
}

Result<std::span<const std::uint8_t>> peek(ImageFile& file, std::size_t count) {
    while (file.end - file.pos < count) {
        if (file.end == file.buffer.size) {
            // No room behind the held bytes: they move to the start of the buffer, or of a
            // larger one.
            const std::size_t held = file.end - file.pos;
            const std::size_t size = grown_size(file, count);
            if (size > file.buffer.size) {
                ByteBuffer larger = uninitialised_bytes(size);
                std::memcpy(larger.data(), file.buffer.data() + file.pos, held);
                file.buffer = std::move(larger);
            } else {
                std::memmove(file.buffer.data(), file.buffer.data() + file.pos, held);
            }
            file.pos = 0;
            file.end = held;
        }
        auto n = raw_read(file.fd.fd, file.buffer.data() + file.end, file.buffer.size - file.end);
        MORVEX_TRY(n);
        if (n.value() == 0) break;
        file.end += n.value();
    }
    return std::span<const std::uint8_t>(file.buffer.data() + file.pos,
                                         std::min(count, file.end - file.pos));
}

}  // namespace morvex
