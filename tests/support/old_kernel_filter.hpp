#pragma once

// A seccomp filter that makes this process and everything it starts see the system calls of
// Linux 3.10 only: every call that came later fails with ENOSYS, as on that kernel. Used by the
// unit tests and by the old_kernel launcher of the end-to-end and packaging tests.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <array>
#include <cerrno>
#include <cstddef>

namespace rodereru::test {

#if !defined(__x86_64__)
#error "the simulated old kernel knows the x86_64 system call numbers only"
#endif

// x86_64 numbers: 314 (sched_setattr) to 334 (rseq) came with Linux 3.14 to 4.18, among them
// getrandom, memfd_create, statx and rseq; from 424 (pidfd_send_signal) on come the calls of
// Linux 5.1 and later: pidfd_open, clone3, close_range, faccessat2, ... Nothing lies between 335
// and 423.
constexpr unsigned kFirstAfter310 = 314;
constexpr unsigned kLastOfTheFirstRun = 334;
constexpr unsigned kFirstOfTheUnifiedNumbers = 424;

// Installs the filter (after no_new_privs, which an unprivileged process needs for it). 0, or
// the error number of the prctl that failed. A system call of another architecture (i386 through
// int 0x80) ends the process: its numbers mean other calls.
inline int simulate_linux_3_10() noexcept
{
    constexpr unsigned kEnosys = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
    std::array<sock_filter, 9> filter = {{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kFirstOfTheUnifiedNumbers, 3, 0), // to ENOSYS
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kFirstAfter310, 0, 1),            // below: allow
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, kLastOfTheFirstRun, 0, 1),        // above: allow
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, kEnosys),
    }};
    sock_fprog program {static_cast<unsigned short>(filter.size()), filter.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return errno;
    }
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        return errno;
    }
    return 0;
}

} // namespace rodereru::test
