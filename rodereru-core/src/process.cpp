#include "rodereru/core/process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <span>
#include <utility>

#include "rodereru/core/fd.hpp"
#include "rodereru/core/spawn.hpp"

namespace rodereru::core {

namespace {

using Clock = std::chrono::steady_clock;

// Read chunk for the child's pipes. It lives on the stack and is not zero-filled: the usual answer
// is a few bytes, and every page first touched costs a page fault. One page at most: the stack
// clash protection touches every page of a larger frame as it sets it up (three more page faults
// a run with 16 KiB). A full 64 KiB pipe then takes sixteen reads instead of one, which only large
// answers pay.
constexpr std::size_t kReadChunk = std::size_t {4} * 1024;

// Owns a started child until it has been reaped: whatever path leaves the run (an early return, an
// allocation failure), the child is killed and collected so that no zombie or stray process stays.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid) noexcept
        : pid_(pid)
    {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    ChildGuard(ChildGuard&&) = delete;
    ChildGuard& operator=(ChildGuard&&) = delete;
    ~ChildGuard()
    {
        if (pid_ > 0) {
            kill_and_reap();
        }
    }

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

    // Non-blocking status check. Nothing when still running; the raw status once it has ended.
    [[nodiscard]] std::expected<std::optional<int>, int> try_reap() noexcept
    {
        int status = 0;
        for (;;) {
            const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
            if (rc == pid_) {
                pid_ = -1;
                return status;
            }
            if (rc == 0) {
                return std::nullopt;
            }
            if (errno != EINTR) {
                return std::unexpected(errno);
            }
        }
    }

    // Blocking wait for the end of the child.
    [[nodiscard]] std::expected<int, int> reap() noexcept
    {
        int status = 0;
        for (;;) {
            const pid_t rc = ::waitpid(pid_, &status, 0);
            if (rc == pid_) {
                pid_ = -1;
                return status;
            }
            if (rc < 0 && errno != EINTR) {
                const int errnum = errno;
                pid_ = -1; // nothing left that could be collected
                return std::unexpected(errnum);
            }
        }
    }

    // SIGKILL, then a blocking wait; failures of either are ignored. The pid cannot have been
    // reused: the child has not been collected yet.
    void kill_and_reap() noexcept
    {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGKILL);
        (void)reap();
    }

private:
    pid_t pid_;
};

// Starts the program with its standard output and standard error on pipes of their own.
[[nodiscard]] std::expected<StartedChild, int> start_with_pipes(const Command& command)
{
    auto out = make_pipe();
    if (!out) {
        return std::unexpected(out.error());
    }
    auto err = make_pipe();
    if (!err) {
        return std::unexpected(err.error());
    }
    const auto pid = start_program(command, out->write_end.get(), err->write_end.get());
    if (!pid) {
        return std::unexpected(pid.error());
    }
    // The write ends close here as the pipes go out of scope; only the child holds them now.
    return StartedChild {*pid, std::move(out->read_end), std::move(err->read_end)};
}

[[nodiscard]] UniqueFd open_pidfd(pid_t pid) noexcept
{
    // Close-on-exec is implied for process descriptors.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

// Reads what is available; closes the descriptor at end of file. A read error ends the stream
// too, keeping what was read before it.
void drain_once(UniqueFd& fd, std::string& buffer, std::span<char> chunk)
{
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n > 0) {
        buffer.append(chunk.data(), static_cast<std::size_t>(n));
        return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    fd.reset();
}

// Reads what the pipe holds at this moment and no more, so that it never waits: a child that has
// ended may have left something behind that keeps the pipe open without ever writing to it.
void drain_held(UniqueFd& fd, std::string& buffer)
{
    int held = 0;
    if (!fd || ::ioctl(fd.get(), FIONREAD, &held) != 0 || held <= 0) {
        return;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): read() fills what is used
    std::array<char, kReadChunk> chunk;
    auto left = static_cast<std::size_t>(held);
    while (left > 0) {
        const ssize_t n = ::read(fd.get(), chunk.data(), std::min(left, chunk.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        buffer.append(chunk.data(), static_cast<std::size_t>(n));
        left -= static_cast<std::size_t>(n);
    }
}

// The child's two output pipes and what has been read from them. A pipe is closed and reset once
// it reaches end of file (or fails to read).
struct Streams {
    UniqueFd out;
    UniqueFd err;
    Finished finished;

    [[nodiscard]] bool open() const noexcept { return out || err; }
};

// One round of waiting: polls the open pipes (and `pidfd`, when given) for at most `timeout_ms`
// (-1: without limit), and reads what is ready. Whether the process descriptor turned readable,
// or the error number of a failed poll.
[[nodiscard]] std::expected<bool, int> drain_round(Streams& streams, const UniqueFd* pidfd, int timeout_ms)
{
    std::array<pollfd, 3> fds {};
    nfds_t count = 0;
    const auto watch = [&](const UniqueFd& fd) -> pollfd* {
        if (!fd) {
            return nullptr;
        }
        fds[count] = pollfd {fd.get(), POLLIN, 0};
        return &fds[count++];
    };
    const pollfd* out_entry = watch(streams.out);
    const pollfd* err_entry = watch(streams.err);
    const pollfd* pid_entry = pidfd != nullptr ? watch(*pidfd) : nullptr;
    if (::poll(fds.data(), count, timeout_ms) < 0) {
        return errno == EINTR ? std::expected<bool, int>(false) : std::unexpected(errno);
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): read() fills what is used
    std::array<char, kReadChunk> chunk;
    if (out_entry != nullptr && out_entry->revents != 0) {
        drain_once(streams.out, streams.finished.out, chunk);
    }
    if (err_entry != nullptr && err_entry->revents != 0) {
        drain_once(streams.err, streams.finished.err, chunk);
    }
    return pid_entry != nullptr && pid_entry->revents != 0;
}

// Without a time limit: both pipes are read to their end, then the child is reaped.
[[nodiscard]] std::expected<Finished, RunError> drain_and_reap(ChildGuard& child, Streams& streams)
{
    while (streams.open()) {
        if (const auto round = drain_round(streams, nullptr, -1); !round) {
            child.kill_and_reap();
            return std::unexpected(RunError {RunStage::wait, round.error()});
        }
    }
    const auto status = child.reap();
    if (!status) {
        return std::unexpected(RunError {RunStage::wait, status.error()});
    }
    streams.finished.wait_status = *status;
    return std::move(streams.finished);
}

// With a time limit: the child is killed and reaped when it is still running at the limit. A child
// found ended is judged with what was read by then and what its pipes hold, even if something it
// left behind still holds a pipe open. The process descriptor wakes the poll as soon as the child
// ends; without one the status is checked every fallback period.
[[nodiscard]] std::expected<Finished, RunError> drain_until_limit(
    ChildGuard& child, Streams& streams, Clock::time_point deadline, std::chrono::milliseconds fallback_poll)
{
    UniqueFd pidfd = open_pidfd(child.pid());
    const bool fallback = !pidfd;
    std::optional<int> status;
    bool ended = false; // the process descriptor said so
    for (;;) {
        const bool past_deadline = Clock::now() >= deadline;
        if (!status && (ended || fallback || past_deadline)) {
            auto checked = child.try_reap();
            if (!checked) {
                child.kill_and_reap();
                return std::unexpected(RunError {RunStage::wait, checked.error()});
            }
            status = *checked;
        }
        if (!status && past_deadline) {
            child.kill_and_reap();
            return std::unexpected(RunError {RunStage::timeout, 0});
        }
        if (status && (!streams.open() || past_deadline)) {
            break;
        }
        const auto cap = fallback && !status ? std::optional(fallback_poll) : std::nullopt;
        const auto round =
            drain_round(streams, status || fallback ? nullptr : &pidfd, poll_timeout_ms(deadline, Clock::now(), cap));
        if (!round) {
            child.kill_and_reap();
            return std::unexpected(RunError {RunStage::wait, round.error()});
        }
        ended = *round;
    }
    // An ended child is judged by what it wrote, also where the limit passed before that was read
    // (this process was stopped or starved meanwhile): what its pipes hold already is taken.
    drain_held(streams.out, streams.finished.out);
    drain_held(streams.err, streams.finished.err);
    streams.finished.wait_status = *status;
    return std::move(streams.finished);
}

// The abbreviations that glibc's sigabbrev_np gives for the standard signals; that function only
// exists from glibc 2.32 on, and the command runs on older C libraries too.
[[nodiscard]] const char* signal_abbreviation(int signal) noexcept
{
    switch (signal) {
    case SIGHUP: return "HUP";
    case SIGINT: return "INT";
    case SIGQUIT: return "QUIT";
    case SIGILL: return "ILL";
    case SIGTRAP: return "TRAP";
    case SIGABRT: return "ABRT";
    case SIGBUS: return "BUS";
    case SIGFPE: return "FPE";
    case SIGKILL: return "KILL";
    case SIGUSR1: return "USR1";
    case SIGSEGV: return "SEGV";
    case SIGUSR2: return "USR2";
    case SIGPIPE: return "PIPE";
    case SIGALRM: return "ALRM";
    case SIGTERM: return "TERM";
    case SIGSTKFLT: return "STKFLT";
    case SIGCHLD: return "CHLD";
    case SIGCONT: return "CONT";
    case SIGSTOP: return "STOP";
    case SIGTSTP: return "TSTP";
    case SIGTTIN: return "TTIN";
    case SIGTTOU: return "TTOU";
    case SIGURG: return "URG";
    case SIGXCPU: return "XCPU";
    case SIGXFSZ: return "XFSZ";
    case SIGVTALRM: return "VTALRM";
    case SIGPROF: return "PROF";
    case SIGWINCH: return "WINCH";
    case SIGPOLL: return "POLL";
    case SIGPWR: return "PWR";
    case SIGSYS: return "SYS";
    default: return nullptr;
    }
}

} // namespace

std::expected<Finished, RunError> run_captured(const Command& command, const RunLimits& limits)
{
    // The limit counts from before the start: a start can take long (a hook that a preloaded
    // library puts on execve runs in the child while we wait for it to leave our memory), and a
    // start that comes after the limit ends at once.
    const bool limited = limits.time_limit.has_value();
    const Clock::time_point deadline = limited ? Clock::now() + *limits.time_limit : Clock::time_point {};
    auto started = start_with_pipes(command);
    if (!started) {
        return std::unexpected(RunError {RunStage::spawn, started.error()});
    }
    if (limited) {
        // Taken as the start returns: a start that ends past the limit is a timeout, whatever the
        // program did since, so that how a late start ends does not depend on how fast it runs.
        if (Clock::now() >= deadline) {
            ChildGuard child(started->pid);
            child.kill_and_reap();
            return std::unexpected(RunError {RunStage::timeout, 0});
        }
        return collect_until(std::move(*started), deadline, limits.fallback_poll);
    }
    ChildGuard child(started->pid);
    Streams streams {.out = std::move(started->out), .err = std::move(started->err), .finished = {}};
    return drain_and_reap(child, streams);
}

std::expected<Finished, RunError> collect_until(
    StartedChild child, Clock::time_point deadline, std::chrono::milliseconds fallback_poll)
{
    ChildGuard guard(child.pid);
    Streams streams {.out = std::move(child.out), .err = std::move(child.err), .finished = {}};
    return drain_until_limit(guard, streams, deadline, fallback_poll);
}

int poll_timeout_ms(
    Clock::time_point deadline, Clock::time_point now, std::optional<std::chrono::milliseconds> cap) noexcept
{
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (cap) {
        // A period below one millisecond would spin.
        wait = std::min(wait, std::max(*cap, std::chrono::milliseconds(1)));
    }
    wait = std::clamp(wait, std::chrono::milliseconds(0), std::chrono::milliseconds(INT_MAX));
    return static_cast<int>(wait.count());
}

bool exited_successfully(int wait_status) noexcept
{
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::string describe_wait_status(int wait_status)
{
    if (WIFEXITED(wait_status)) {
        return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
    }
    if (!WIFSIGNALED(wait_status)) {
        return "wait status: " + std::to_string(wait_status);
    }
    const int signal = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(signal);
    if (const char* name = signal_abbreviation(signal); name != nullptr) {
        text += " (SIG";
        text += name;
        text += ')';
    }
    if (WCOREDUMP(wait_status)) {
        text += " (core dumped)";
    }
    return text;
}

} // namespace rodereru::core
