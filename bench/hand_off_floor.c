/* hand_off_floor FILE: reads FILE and hands it to `swappy -f -` as the tool does (a pipe as
 * the child's standard input, every byte written, the pipe closed, the child waited for), and
 * does nothing else. Linked statically, it is the least a run that ends in handing a PNG to
 * swappy can cost: the benchmark sets the tool's start-up beside it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: hand_off_floor FILE\n");
        return 2;
    }
    static char bytes[1 << 20];
    const int fd = open(argv[1], O_RDONLY);
    const ssize_t size = fd < 0 ? -1 : read(fd, bytes, sizeof bytes);
    if (size < 0) {
        perror(argv[1]);
        return 1;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
    char* child_argv[] = {"swappy", "-f", "-", NULL};
    pid_t pid;
    if (posix_spawnp(&pid, "swappy", &actions, NULL, child_argv, environ) != 0) return 1;
    close(ends[0]);
    for (ssize_t at = 0; at < size;) {
        const ssize_t n = write(ends[1], bytes + at, (size_t)(size - at));
        if (n <= 0) return 1;
        at += n;
    }
    close(ends[1]);
    int status;
    if (waitpid(pid, &status, 0) != pid) return 1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
