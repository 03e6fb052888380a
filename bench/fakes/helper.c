/* Compiled stand-in for the control-panel helper, written in C and linked only with the C library
   so that starting it costs as little as a program can: the benchmark then shows the command's
   own overhead rather than its children's. Answers the three requests the command sends. */
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const char *answer = "unknown request\n";
    if (argc >= 2 && strcmp(argv[1], "panel-feature") == 0) {
        answer = "true\n";
    } else if (argc >= 2 && strcmp(argv[1], "user-info-sys") == 0) {
        answer = "{\"users\":[{\"reseller\":\"res1\"}]}\n";
    } else if (argc >= 2 && strcmp(argv[1], "admins") == 0) {
        answer = "[\"root\"]\n";
    }
    const size_t length = strlen(answer);
    return write(STDOUT_FILENO, answer, length) == (ssize_t)length ? 0 : 1;
}
