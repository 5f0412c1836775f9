#include "front_end/swappy_handoff.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include "front_end/base/file_descriptor.hpp"
#include "front_end/standard_error.hpp"

extern char** environ;

namespace morvex {
namespace {

// Indexed by signal number, in the Linux numbering used on x86 and Arm; there is no signal 0.
const char* const kSignalNames[32] = {
    nullptr,     "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS",
};

// Pairs each init call with its destroy call on every return path; a copy would destroy the same
// objects twice.
struct SpawnAttributes {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnAttributes() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// A pipe of 1 MiB instead of the default 64 KiB: the PNG goes over in a few large writes
// instead of a switch to the reader every 64 KiB. Where the system refuses that size (above
// /proc/sys/fs/pipe-max-size for an unprivileged user), the default pipe serves as well.
void widen_pipe(int fd) {
    (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
}

// Starts the child with the read end of a new pipe as its standard input; returns the
// write end (close-on-exec, so the child holds no copy of it).
Result<FdCloser> spawn_child(pid_t& pid) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return os_error(errno);
    FdCloser read_end(ends[0]);
    FdCloser write_end(ends[1]);
    widen_pipe(write_end.fd);

    // The child gets the default handling of SIGPIPE back and starts with no signal blocked,
    // whatever mask this process inherited from whoever started it.
    SpawnAttributes spawn;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&spawn.attr, &defaults);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    posix_spawnattr_setsigmask(&spawn.attr, &unblocked);
    posix_spawnattr_setflags(&spawn.attr,
                             static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    posix_spawn_file_actions_adddup2(&spawn.actions, read_end.fd, 0);

    char arg0[] = "swappy", arg1[] = "-f", arg2[] = "-";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    const int rc = posix_spawnp(&pid, "swappy", &spawn.actions, &spawn.attr, argv, environ);
    if (rc != 0) return os_error(rc);
    return write_end;
}

Status write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (n == 0) {
            // Treated as an error because retrying a write that makes no progress could loop
            // forever.
            return error_message("failed to write whole buffer");
        } else if (errno != EINTR) {
            return os_error(errno);
        }
    }
    return success();
}

}  // namespace

std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    // A wait without options reports only children that have ended, so one that did not exit was
    // killed by a signal. On Linux, status 139 is 128 + 11 and gives "signal: 11 (SIGSEGV) (core
    // dumped)".
    const int n = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(n);
    // Higher numbers, such as real-time signals, are shown without a name.
    if (n >= 1 && n <= 31) text += std::string(" (") + kSignalNames[n] + ")";
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
}

Status send_to_swappy(std::span<const std::uint8_t> png, const std::string& image_path) {
    pid_t pid = 0;
    auto spawned = spawn_child(pid);
    if (!spawned) {
        return with_context(std::move(spawned).error(),
                            "Failed to spawn swappy. Is it installed and in PATH?");
    }
    {
        FdCloser pipe = std::move(spawned).value();
        if (Status written = write_all(pipe.fd, png.data(), png.size()); !written) {
            // The child is left to end by itself; the pipe closes on the way out.
            return with_context(std::move(written).error(), "Failed to write image data to swappy");
        }
    }  // closing the pipe lets the child see the end of its input

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return with_context(os_error(errno), "Failed to wait for swappy");
    }
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        write_standard_error("swappy exited with non-zero status for '" + image_path +
                             "': " + describe_wait_status(status) + "\n");
    }
    return success();
}

}  // namespace morvex
