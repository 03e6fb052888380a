// old_kernel PROGRAM [ARGUMENT...]: runs PROGRAM (looked up in PATH unless it has a slash) with the given arguments on
// a simulated Linux 3.10 (old_kernel_filter.hpp): it and everything it starts see ENOSYS for every system call that
// came later.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "old_kernel_filter.hpp"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: old_kernel PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    if (const int errnum = rodereru::test::simulate_linux_3_10(); errnum != 0) {
        std::fprintf(stderr, "old_kernel: cannot install the seccomp filter: %s\n", std::strerror(errnum));
        return 125;
    }
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "old_kernel: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
