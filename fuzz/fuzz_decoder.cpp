// One decoder, fed the way the tool meets it: the input is written to a file whose name ends
// in MORVEX_FUZZ_EXTENSION (in a private tmpfs directory) and opened with load_image. Any
// outcome is fine as long as it is a value; a successful load must have a consistent size.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "front_end/decoders/image_input.hpp"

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

// Removes the scratch directory once this process has ended, however it ends: a crash, a
// timeout or SIGKILL skips atexit, but always closes the write end of a pipe that only this
// process holds. A watcher process waits for that end of file, then removes the input file and
// the directory. It runs in a session of its own and ignores the terminal's signals, so that
// Ctrl-C or a signal to the process group does not take it along.
void watch_scratch() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::abort();
    }
    const char* const path = g_path.c_str();
    const char* const dir = g_dir.c_str();
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        std::abort();
    }
    if (pid == 0) {
        ::close(ends[1]);
        ::setsid();
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
            ::signal(signal, SIG_IGN);
        }
        for (;;) {
            char byte;
            const ssize_t n = ::read(ends[0], &byte, 1);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
        ::unlink(path);
        ::rmdir(dir);
        _exit(0);
    }
    ::close(ends[0]);  // the write end stays open for the rest of this process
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
    watch_scratch();
    std::atexit(remove_scratch);  // at once on an ordinary exit; the watcher then finds nothing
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
