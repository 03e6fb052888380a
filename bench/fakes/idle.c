/* Fills the process table for the benchmark: starts N children that only wait for a signal,
   prints "ready" once all of them exist, then waits too. Run as the first process of a pid
   namespace's shell, so that all of them end with that namespace. usage: idle N */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const long count = argc > 1 ? strtol(argv[1], NULL, 10) : 0;
    for (long i = 0; i < count; i++) {
        const pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            return 1;
        }
        if (pid == 0) {
            for (;;) {
                pause();
            }
        }
    }
    puts("ready");
    fflush(stdout);
    for (;;) {
        pause();
    }
}
