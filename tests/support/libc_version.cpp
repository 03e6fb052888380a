// libc_version: prints the version of the C library that this process runs on, as the C library
// itself reports it, so that a test can tell which one a launcher ran it on.

#include <gnu/libc-version.h>

#include <cstdio>

int main()
{
    return std::puts(::gnu_get_libc_version()) < 0 ? 1 : 0;
}
