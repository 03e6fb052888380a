// Compiled stand-in for the user's cage entry program: carries out "mkdir -p DIR", "touch FILE"
// and "rm -f FILE" itself, as the calling user, instead of starting the commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

int main(int argc, char** argv)
{
    if (argc < 3) {
        return 2;
    }
    const std::string_view command = argv[1];
    const char* path = argv[argc - 1];
    if (command == "mkdir") {
        return ::mkdir(path, 0755) == 0 || errno == EEXIST ? 0 : 1;
    }
    if (command == "touch") {
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd < 0) {
            return 1;
        }
        const int rc = ::futimens(fd, nullptr);
        ::close(fd);
        return rc == 0 ? 0 : 1;
    }
    if (command == "rm") {
        return ::unlink(path) == 0 || errno == ENOENT ? 0 : 1;
    }
    return 2;
}
