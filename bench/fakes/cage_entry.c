/* Compiled stand-in for the user's cage entry program, in C like the helper's: carries out
   "mkdir -p DIR", "touch FILE" and "rm -f FILE" itself, as the calling user, instead of starting
   the commands. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3) {
        return 2;
    }
    const char *command = argv[1];
    const char *path = argv[argc - 1];
    if (strcmp(command, "mkdir") == 0) {
        return mkdir(path, 0755) == 0 || errno == EEXIST ? 0 : 1;
    }
    if (strcmp(command, "touch") == 0) {
        const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd < 0) {
            return 1;
        }
        const int rc = futimens(fd, NULL);
        close(fd);
        return rc == 0 ? 0 : 1;
    }
    if (strcmp(command, "rm") == 0) {
        return unlink(path) == 0 || errno == ENOENT ? 0 : 1;
    }
    return 2;
}
