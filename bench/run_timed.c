/* run_timed ROUNDS RUNS WARMUP LABEL WORD... [--next LABEL WORD...]...
 *
 * In each of ROUNDS rounds, runs every command in turn WARMUP times uncounted and then RUNS
 * times counted: a drift in the machine's speed touches all commands alike, and the warm-up
 * runs absorb what the command before left behind (caches, memory handed back to the
 * system). A word "|" splits a command into two processes joined by a pipe. No shell is
 * involved.
 * For each command prints one line:
 *   LABEL <TAB> median wall ms <TAB> min <TAB> max <TAB> median peak KiB <TAB> failed runs
 * The wall time runs from just before the first fork to the last reaped process; the peak is
 * the largest resident set of any one process of the run (as wait4 reports it, the figure
 * /usr/bin/time -v prints).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct command {
    const char* label;
    char** stage[2]; /* argv of each process; stage[1] is NULL without a pipe */
    double* wall_ms;
    long* peak_kib;
    int failed;
};

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static pid_t start(char** argv, int in_fd, int out_fd, int close_fd) {
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        exit(1);
    }
    if (pid == 0) {
        if (in_fd >= 0) dup2(in_fd, 0);
        if (out_fd >= 0) dup2(out_fd, 1);
        if (in_fd > 2) close(in_fd);
        if (out_fd > 2) close(out_fd);
        if (close_fd >= 0) close(close_fd);
        if (out_fd < 0) {
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 1);
            close(null_fd);
        }
        execvp(argv[0], argv);
        fprintf(stderr, "run_timed: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    return pid;
}

/* One run: returns wall ms, stores the peak and whether every process exited 0. */
static double run_once(const struct command* c, long* peak_kib, int* ok) {
    const int stages = c->stage[1] ? 2 : 1;
    pid_t pids[2];
    int null_in = open("/dev/null", O_RDONLY);
    const double t0 = now_ms();
    if (stages == 1) {
        pids[0] = start(c->stage[0], null_in, -1, -1);
    } else {
        int fds[2];
        if (pipe(fds) != 0) {
            perror("pipe");
            exit(1);
        }
        pids[0] = start(c->stage[0], null_in, fds[1], fds[0]);
        pids[1] = start(c->stage[1], fds[0], -1, fds[1]);
        close(fds[0]);
        close(fds[1]);
    }
    *peak_kib = 0;
    *ok = 1;
    for (int i = 0; i < stages; ++i) {
        int status;
        struct rusage usage;
        if (wait4(pids[i], &status, 0, &usage) < 0) {
            perror("wait4");
            exit(1);
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) *ok = 0;
        if (usage.ru_maxrss > *peak_kib) *peak_kib = usage.ru_maxrss;
    }
    const double wall = now_ms() - t0;
    close(null_in);
    return wall;
}

static int by_double(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}
static int by_long(const void* a, const void* b) {
    const long x = *(const long*)a, y = *(const long*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr,
                "usage: run_timed ROUNDS RUNS WARMUP LABEL WORD... [--next LABEL WORD...]...\n");
        return 2;
    }
    const int rounds = atoi(argv[1]);
    const int per_round = atoi(argv[2]);
    const int warmup = atoi(argv[3]);
    if (rounds < 1 || per_round < 1 || warmup < 0) {
        fprintf(stderr, "run_timed: ROUNDS and RUNS must be at least 1, WARMUP at least 0\n");
        return 2;
    }
    const int runs = rounds * per_round;
    struct command* commands = calloc((size_t)argc, sizeof *commands);
    int count = 0;
    for (int i = 4; i < argc;) {
        struct command* c = &commands[count++];
        c->label = argv[i++];
        c->stage[0] = &argv[i];
        while (i < argc && strcmp(argv[i], "--next") != 0) {
            if (strcmp(argv[i], "|") == 0) {
                argv[i] = NULL;
                c->stage[1] = &argv[i + 1];
            }
            ++i;
        }
        if (i < argc) argv[i++] = NULL;
        if (c->stage[0][0] == NULL || (c->stage[1] && c->stage[1][0] == NULL)) {
            fprintf(stderr, "run_timed: command %s is empty\n", c->label);
            return 2;
        }
        c->wall_ms = calloc((size_t)runs, sizeof(double));
        c->peak_kib = calloc((size_t)runs, sizeof(long));
    }
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < count; ++k) {
            for (int r = -warmup; r < per_round; ++r) {
                long peak;
                int ok;
                const double wall = run_once(&commands[k], &peak, &ok);
                if (r < 0) continue;
                const int at = round * per_round + r;
                commands[k].wall_ms[at] = wall;
                commands[k].peak_kib[at] = peak;
                if (!ok) commands[k].failed++;
            }
        }
    }
    for (int k = 0; k < count; ++k) {
        struct command* c = &commands[k];
        qsort(c->wall_ms, (size_t)runs, sizeof(double), by_double);
        qsort(c->peak_kib, (size_t)runs, sizeof(long), by_long);
        const double median =
            runs % 2 ? c->wall_ms[runs / 2] : (c->wall_ms[runs / 2 - 1] + c->wall_ms[runs / 2]) / 2;
        printf("%s\t%.3f\t%.3f\t%.3f\t%ld\t%d\n", c->label, median, c->wall_ms[0],
               c->wall_ms[runs - 1], c->peak_kib[runs / 2], c->failed);
    }
    return 0;
}
