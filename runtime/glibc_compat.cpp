// Definitions that the static C++ runtime of the host's g++ expects from a newer C library than
// the one the command is built against (glibc 2.31, see cmake/debian11-sysroot.cmake). This file
// is only compiled when the C library lacks them.

// glibc 2.32 added this flag, which is set while the process has a single thread; libstdc++ reads
// it to skip atomic operations on reference counts. Zero is always safe: libstdc++ then always
// uses the atomic operations. On a newer C library the command still reads this copy, not the
// library's.
extern "C" {
char __libc_single_threaded = 0; // NOLINT(bugprone-reserved-identifier): the C library's name
}
