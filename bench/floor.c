/* The floor of the benchmark: starts the same platform programs, in the same order and with the
   same arguments as the command does for one request, reads their output and waits for them;
   nothing else. The command's time divided by this one's is its own overhead. Written in C and
   linked only with the C library, so that its own start-up is as small as a program's can be. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static char helper[] = "/usr/share/rod-ereru3/scripts/rodereru-zidav-helper";
static char user_entry[] = "/usr/bin/zorudiz_iroda";

static int run(char *const argv[])
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return 0;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return 0;
    }
    char buffer[4096];
    while (read(out[0], buffer, sizeof buffer) > 0) {
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* Runs a command and prints its peak resident set size in KiB. A process's peak includes the
   memory of whoever started it before its exec, so the measuring process must be this small one. */
static int peak_rss(char **argv)
{
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], NULL, NULL, argv, environ) != 0) {
        return 1;
    }
    int status = 0;
    struct rusage usage;
    memset(&usage, 0, sizeof usage);
    if (wait4(pid, &status, 0, &usage) != pid) {
        return 1;
    }
    printf("%ld\n", usage.ru_maxrss);
    return 0;
}

int main(int argc, char **argv)
{
    const char *scenario = argc >= 2 ? argv[1] : "";
    if (strcmp(scenario, "peak-rss") == 0 && argc >= 3) {
        return peak_rss(argv + 2);
    }
    int ok = run((char *[]){helper, "panel-feature", "QEV", NULL});
    if (strcmp(scenario, "gate") == 0) {
        /* nothing more: the feature gate alone, as for --version */
    } else if (strcmp(scenario, "query") == 0 && argc >= 3) {
        ok = run((char *[]){helper, "user-info-sys", argv[2], NULL}) && ok;
        ok = run((char *[]){helper, "admins", NULL}) && ok;
    } else if (strcmp(scenario, "opt-out") == 0 && argc >= 3) {
        char dir[4096];
        char marker[4096];
        if (snprintf(dir, sizeof dir, "%s/.rodereru", argv[2]) >= (int)sizeof dir
            || snprintf(marker, sizeof marker, "%s/rodereru_notifications_off", dir) >= (int)sizeof marker) {
            return 2;
        }
        ok = run((char *[]){user_entry, "mkdir", "-p", dir, NULL}) && ok;
        ok = run((char *[]){user_entry, "touch", marker, NULL}) && ok;
    } else {
        fputs("usage: floor gate | floor query UID | floor opt-out HOME | floor peak-rss COMMAND...\n", stderr);
        return 2;
    }
    return ok ? 0 : 1;
}
