/* A stand-in for the annotation program: reads its standard input to the end and discards it.
 * Compiled, so that its own start-up is as small as a process's can be. */
#include <unistd.h>

int main(void) {
    static char buffer[1 << 16];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
