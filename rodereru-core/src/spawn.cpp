#include "rodereru/core/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "rodereru/core/text.hpp"

extern char** environ; // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

namespace rodereru::core {

namespace {

// What the child needs to start the program, all of it prepared before the vfork: the child
// allocates nothing and takes no lock.
struct ChildStart {
    const char* path = nullptr;
    char* const* argv = nullptr;
    const sigset_t* to_default = nullptr;
    StdinMode stdin_mode = StdinMode::null_device;
    int out = -1;
    int err = -1;
    pid_t parent = -1; // this process, as it knows itself before the vfork
};

// What became of a start: the child's pid, or -1; the error number of vfork or of the child's
// step that failed, or 0.
struct Started {
    pid_t pid = -1;
    int error = 0;
};

// The signals whose disposition is not the default: the ignored ones this process inherited or
// chose (SIGXFSZ) and any with a handler. Only ignored dispositions survive an exec, but a handler
// must not run in the child while it still shares our memory, so both go back to the default
// there. Read once, at the first start: the command settles its dispositions at start-up, before
// it starts any program, and keeps them. Reading them once instead of resetting every signal in
// every child saves about 60 system calls a child.
const sigset_t& signals_not_at_default() noexcept
{
    static const sigset_t set = [] {
        sigset_t found;
        ::sigemptyset(&found);
        for (int signal = 1; signal < NSIG; ++signal) {
            struct sigaction current {};
            // The C library refuses its own two signals (32 and 33) here as in the child; a handler
            // it set for them does not survive the exec.
            if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_DFL) {
                ::sigaddset(&found, signal);
            }
        }
        return found;
    }();
    return set;
}

// The child of the vfork, until its exec. It runs on our stack below the caller's frame and
// shares our memory, with every signal blocked (see vfork_and_exec), and calls only
// async-signal-safe functions, which allocate nothing and take no lock. It never returns: a step
// that fails leaves its error number in `error`, which the parent reads once the child is gone,
// and ends the child with 127.
[[noreturn]] __attribute__((noinline, no_sanitize_address)) void exec_in_child(
    const ChildStart& start, volatile int& error) noexcept
{
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (::sigismember(start.to_default, signal) == 1) {
            (void)::sigaction(signal, &default_action, nullptr);
        }
    }
    // The program must not outlive us: the kernel kills it when we end, however we end. We may
    // have ended already, killed while we waited for this child to leave our memory; it then has
    // another parent and must not run at all.
    bool ok = ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == 0;
    if (ok && ::getppid() != start.parent) {
        ::_exit(127);
    }
    if (ok && start.stdin_mode == StdinMode::null_device) {
        const int null_device = ::open("/dev/null", O_RDONLY);
        ok = null_device >= 0;
        if (ok && null_device != STDIN_FILENO) {
            ok = ::dup2(null_device, STDIN_FILENO) == STDIN_FILENO;
            ::close(null_device);
        }
    }
    // Both descriptors are above standard error, so neither dup2 can overwrite the other.
    ok = ok && ::dup2(start.out, STDOUT_FILENO) == STDOUT_FILENO && ::dup2(start.err, STDERR_FILENO) == STDERR_FILENO;
    sigset_t none;
    ::sigemptyset(&none);
    ok = ok && ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
    if (ok) {
        ::execve(start.path, start.argv, environ);
    }
    error = errno != 0 ? errno : EIO;
    ::_exit(127);
}

// The vfork and the parent's side of it, in a frame of its own that holds only the prepared start,
// the signal masks and the child's error: whatever the compiler keeps in registers across the
// vfork, the child's steps cannot have changed it.
//
// The child shares our memory and runs on our stack while we sleep until its exec or its end:
// no copy of our address space, and its error number reaches us directly. The C library's own
// vfork keeps its cached process and thread ids right on every version, and the child's frames
// (and those of any hook a preloaded library puts on open or execve) lie below ours on the main
// stack, with the kernel's guard gap under it. Every signal stays blocked from here until the
// child's last step before the exec, so no handler runs in it while it shares our memory.
__attribute__((noinline)) Started vfork_and_exec(const ChildStart& start) noexcept
{
    // Written by the child, which shares our memory, when a step before or at its exec fails.
    volatile int child_error = 0;
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::vfork();
    if (pid == 0) {
        exec_in_child(start, child_error);
    }
    const int vfork_errno = errno;
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        return Started {-1, vfork_errno};
    }
    return Started {pid, child_error};
}

// Prepares everything the child needs (the argument vector above all), so that the frame that
// calls vfork holds nothing else.
__attribute__((noinline)) std::expected<pid_t, int> prepare_and_start(const Command& command, int out, int err)
{
    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.path.c_str())); // NOLINT(cppcoreguidelines-pro-type-const-cast)
    for (const std::string& arg : command.args) {
        argv.push_back(const_cast<char*>(arg.c_str())); // NOLINT(cppcoreguidelines-pro-type-const-cast)
    }
    argv.push_back(nullptr);

    ChildStart start;
    start.path = command.path.c_str();
    start.argv = argv.data();
    start.to_default = &signals_not_at_default();
    start.stdin_mode = command.stdin_mode;
    start.out = out;
    start.err = err;
    start.parent = ::getpid();

    // The child shares our stdio buffers until its exec. A hook that a preloaded library puts on
    // execve may write through stdio there (an exec logger set to write to stdout): its text would
    // stay in our buffer and go out when we exit, after our own output. What we wrote through
    // stdio ourselves goes out before the start; whatever stdout's buffer holds after it is the
    // child's, and is dropped. (The command writes its own output with write(2), not stdio.)
    (void)std::fflush(stdout);
    const Started started = vfork_and_exec(start);
    ::__fpurge(stdout);
    if (started.pid < 0) {
        return std::unexpected(started.error);
    }
    if (started.error != 0) {
        // The child has ended: collect it before reporting why it could not run.
        int status = 0;
        while (::waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(started.error);
    }
    return started.pid;
}

} // namespace

std::expected<Pipe, int> make_pipe() noexcept
{
    std::array<int, 2> fds {};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        return std::unexpected(errno);
    }
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    auto read_moved = above_standard(std::move(read_end));
    if (!read_moved) {
        return std::unexpected(read_moved.error());
    }
    auto write_moved = above_standard(std::move(write_end));
    if (!write_moved) {
        return std::unexpected(write_moved.error());
    }
    return Pipe {std::move(*read_moved), std::move(*write_moved)};
}

std::expected<pid_t, int> start_program(const Command& command, int out, int err)
{
    // A path or argument holding NUL would be cut short by the C interface: refuse it rather than
    // run something other than what was asked. Only absolute paths are run, never a search.
    if (command.path.empty() || command.path.front() != '/' || has_nul(command.path)) {
        return std::unexpected(EINVAL);
    }
    if (std::ranges::any_of(command.args, [](const std::string& arg) { return has_nul(arg); })) {
        return std::unexpected(EINVAL);
    }
    return prepare_and_start(command, out, err);
}

} // namespace rodereru::core
