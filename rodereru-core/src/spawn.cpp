#include "rodereru/core/spawn.hpp"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <utility>
#include <vector>

#include "rodereru/core/text.hpp"

extern char** environ; // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

namespace rodereru::core {

namespace {

class FileActions {
public:
    FileActions() noexcept { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    FileActions(FileActions&&) = delete;
    FileActions& operator=(FileActions&&) = delete;
    ~FileActions()
    {
        if (ok_) {
            ::posix_spawn_file_actions_destroy(&actions_);
        }
    }
    [[nodiscard]] bool ok() const noexcept { return ok_; }
    [[nodiscard]] posix_spawn_file_actions_t* get() noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_ {};
    bool ok_ = false;
};

// Every child starts with all signal dispositions at their defaults and nothing blocked, whatever
// this process inherited or set for itself (it ignores SIGXFSZ, for one).
class SpawnAttributes {
public:
    SpawnAttributes() noexcept
    {
        ok_ = ::posix_spawnattr_init(&attributes_) == 0;
        if (!ok_) {
            return;
        }
        sigset_t all;
        sigset_t none;
        ::sigfillset(&all);
        ::sigemptyset(&none);
        const auto flags = static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        configured_ = ::posix_spawnattr_setsigdefault(&attributes_, &all) == 0
                      && ::posix_spawnattr_setsigmask(&attributes_, &none) == 0
                      && ::posix_spawnattr_setflags(&attributes_, flags) == 0;
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    SpawnAttributes(SpawnAttributes&&) = delete;
    SpawnAttributes& operator=(SpawnAttributes&&) = delete;
    ~SpawnAttributes()
    {
        if (ok_) {
            ::posix_spawnattr_destroy(&attributes_);
        }
    }
    [[nodiscard]] bool ok() const noexcept { return ok_ && configured_; }
    [[nodiscard]] const posix_spawnattr_t* get() const noexcept { return &attributes_; }

private:
    posix_spawnattr_t attributes_ {};
    bool ok_ = false;
    bool configured_ = false;
};

[[nodiscard]] std::expected<pid_t, int> by_posix_spawn(
    const char* path, char* const* argv, StdinMode stdin_mode, int out, int err)
{
    FileActions actions;
    SpawnAttributes attributes;
    if (!actions.ok() || !attributes.ok()) {
        return std::unexpected(ENOMEM);
    }
    int rc = 0;
    if (stdin_mode == StdinMode::null_device) {
        rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_adddup2(actions.get(), out, STDOUT_FILENO);
    }
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_adddup2(actions.get(), err, STDERR_FILENO);
    }
    if (rc != 0) {
        return std::unexpected(rc);
    }
    pid_t pid = -1;
    rc = ::posix_spawn(&pid, path, actions.get(), attributes.get(), argv, environ);
    if (rc != 0) {
        return std::unexpected(rc);
    }
    return pid;
}

// The forked child: only async-signal-safe calls from here to exec. It starts with every signal
// blocked (see by_fork_exec), so no handler of ours runs in it before the defaults are back.
// Any failure is written to `report` and ends the child with 127, as posix_spawn's child does.
[[noreturn]] void exec_in_child(
    const char* path, char* const* argv, StdinMode stdin_mode, int out, int err, int report) noexcept
{
    const auto fail = [report]() noexcept {
        const int errnum = errno;
        // Four bytes reach a pipe whole or not at all; the parent reads a short report as EIO.
        if (::write(report, &errnum, sizeof errnum) != static_cast<ssize_t>(sizeof errnum)) {
            ::_exit(127);
        }
        ::_exit(127);
    };
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        // SIGKILL, SIGSTOP and the C library's own signals refuse it; they are at their defaults.
        (void)::sigaction(signal, &default_action, nullptr);
    }
    if (stdin_mode == StdinMode::null_device) {
        const int null_device = ::open("/dev/null", O_RDONLY);
        if (null_device < 0) {
            fail();
        }
        if (null_device != STDIN_FILENO) {
            if (::dup2(null_device, STDIN_FILENO) < 0) {
                fail();
            }
            ::close(null_device);
        }
    }
    if (::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
        fail();
    }
    sigset_t none;
    ::sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
        fail();
    }
    ::execve(path, argv, environ);
    fail();
    ::_exit(127); // not reached: fail() does not return
}

[[nodiscard]] std::expected<pid_t, int> by_fork_exec(
    const char* path, char* const* argv, StdinMode stdin_mode, int out, int err)
{
    auto report = make_pipe();
    if (!report) {
        return std::unexpected(report.error());
    }
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        exec_in_child(path, argv, stdin_mode, out, err, report->write_end.get());
    }
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        return std::unexpected(fork_errno);
    }
    // The child's copy of the write end closes at its exec; with ours closed too, the read sees
    // end of file after a successful exec and the error number after a failed one.
    report->write_end.reset();
    int errnum = 0;
    ssize_t got = -1;
    do {
        got = ::read(report->read_end.get(), &errnum, sizeof errnum);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
        return pid;
    }
    // The child has ended or is about to: collect it before reporting why it could not run.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(got == static_cast<ssize_t>(sizeof errnum) ? errnum : EIO);
}

} // namespace

SpawnWay spawn_way_for(std::string_view libc_version) noexcept
{
    const char* const begin = libc_version.data();
    const char* const end = begin + libc_version.size();
    int major = 0;
    int minor = 0;
    const auto major_read = std::from_chars(begin, end, major);
    if (major_read.ec != std::errc {} || major_read.ptr == end || *major_read.ptr != '.'
        || std::from_chars(major_read.ptr + 1, end, minor).ec != std::errc {}) {
        return SpawnWay::fork_exec;
    }
    return std::pair(major, minor) >= std::pair(2, 24) ? SpawnWay::posix_spawn : SpawnWay::fork_exec;
}

SpawnWay spawn_way() noexcept
{
    static const SpawnWay way = spawn_way_for(::gnu_get_libc_version());
    return way;
}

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

std::expected<pid_t, int> start_program(const Command& command, int out, int err, SpawnWay way)
{
    // A path or argument holding NUL would be cut short by the C interface: refuse it rather than
    // run something other than what was asked. Only absolute paths are run, never a search.
    if (command.path.empty() || command.path.front() != '/' || has_nul(command.path)) {
        return std::unexpected(EINVAL);
    }
    if (std::ranges::any_of(command.args, [](const std::string& arg) { return has_nul(arg); })) {
        return std::unexpected(EINVAL);
    }
    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.path.c_str())); // NOLINT(cppcoreguidelines-pro-type-const-cast)
    for (const std::string& arg : command.args) {
        argv.push_back(const_cast<char*>(arg.c_str())); // NOLINT(cppcoreguidelines-pro-type-const-cast)
    }
    argv.push_back(nullptr);

    const char* path = command.path.c_str();
    return way == SpawnWay::posix_spawn ? by_posix_spawn(path, argv.data(), command.stdin_mode, out, err)
                                        : by_fork_exec(path, argv.data(), command.stdin_mode, out, err);
}

} // namespace rodereru::core
