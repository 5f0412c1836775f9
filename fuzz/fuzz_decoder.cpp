// One decoder, fed the way the tool meets it: the input is written to a file whose name ends
// in MORVEX_FUZZ_EXTENSION (in a private tmpfs directory) and opened with load_image. Any
// outcome is fine as long as it is a value; a successful load must have a consistent size.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "front_end/image_input.hpp"

#ifndef MORVEX_FUZZ_EXTENSION
#error "MORVEX_FUZZ_EXTENSION names the extension of the decoder under test"
#endif

namespace {

std::string g_dir;
std::string g_path;

void remove_scratch() {
    ::unlink(g_path.c_str());
    ::rmdir(g_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string templ = base + "/morvex-fuzz-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    g_dir = templ;
    g_path = g_dir + "/input." MORVEX_FUZZ_EXTENSION;
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);

    auto loaded = morvex::load_image(g_path);
    if (loaded) {
        const morvex::Rgba8Image& image = loaded.value();
        if (image.pixels.size != morvex::rgba_byte_count(image.width, image.height)) {
            __builtin_trap();
        }
    }
    return 0;
}
