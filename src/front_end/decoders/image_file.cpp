#include "front_end/decoders/image_file.hpp"

#include "front_end/decoders/decoded_image.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace morvex {

Result<ImageFile> open_image_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    ImageFile file;
    file.fd = FdCloser(fd);
    file.buffer = std::make_unique<std::uint8_t[]>(kImageReadBuffer);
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

}  // namespace

Result<std::size_t> read_some(ImageFile& file, std::uint8_t* out, std::size_t count) {
    if (count == 0) return std::size_t{0};
    if (file.pos == file.end) {
        // Large reads bypass the buffer, as a buffered reader does once it is drained.
        if (count >= kImageReadBuffer) return raw_read(file.fd.fd, out, count);
        auto filled = raw_read(file.fd.fd, file.buffer.get(), kImageReadBuffer);
        MORVEX_TRY(filled);
        file.pos = 0;
        file.end = filled.value();
        if (file.end == 0) return std::size_t{0};
    }
    const std::size_t n = std::min(count, file.end - file.pos);
    std::memcpy(out, file.buffer.get() + file.pos, n);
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

}  // namespace morvex
