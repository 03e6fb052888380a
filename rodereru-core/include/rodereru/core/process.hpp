#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "rodereru/core/fd.hpp"
#include "rodereru/core/spawn.hpp"

namespace rodereru::core {

struct RunLimits {
    // Time from the call, the child's start included, after which a child still running is killed;
    // none means wait for ever. A start that ends after it is followed at once by the kill.
    std::optional<std::chrono::milliseconds> time_limit;
    // Poll period used only where the kernel cannot give a process descriptor.
    std::chrono::milliseconds fallback_poll = std::chrono::milliseconds(50);
};

struct Finished {
    int wait_status = 0; // raw status as waitpid reports it
    std::string out;
    std::string err;
};

enum class RunStage { spawn, wait, timeout };

struct RunError {
    RunStage stage = RunStage::spawn;
    int errnum = 0; // 0 for a timeout
};

// Starts the command with standard output and standard error on pipes, drains both together,
// and reaps the child before returning. Only descriptors 0, 1 and 2 reach the child, since every
// other one is close-on-exec: the command opens its own so and marks those it inherited at
// start-up (close_on_exec.hpp). The program is started as spawn.hpp describes.
// Without a time limit both streams are read to their end. With one, counted from before the
// start, a start that ends past the limit is a timeout; otherwise the child is killed with
// SIGKILL and reaped when it is still running at the limit; a child found ended is judged with
// what was read by then and what its pipes hold, even if something it left behind still holds a
// pipe open (see collect_until).
[[nodiscard]] std::expected<Finished, RunError> run_captured(const Command& command, const RunLimits& limits = {});

// A started child whose standard output and standard error are on pipes of their own: the read
// ends are ours, the write ends only the child's.
struct StartedChild {
    pid_t pid = -1;
    UniqueFd out;
    UniqueFd err;
};

// Watches a started child until it ends or `deadline` passes, draining both pipes meanwhile, and
// reaps it before returning: what run_captured does once its child runs. A child that is still
// running at the deadline is killed (a timeout); one found ended is judged with what was read,
// including whatever its pipes hold by then, without waiting for more. `fallback_poll` is the
// status-check period where the kernel cannot give a process descriptor.
[[nodiscard]] std::expected<Finished, RunError> collect_until(
    StartedChild child, std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds fallback_poll);

// The timeout in milliseconds for one poll from `now` until `deadline`, rounded up: 0 once the
// deadline has passed (never negative, which would wait for ever), at most INT_MAX, and with a
// `cap` at most that (at least 1, so that a period below a millisecond does not spin).
[[nodiscard]] int poll_timeout_ms(std::chrono::steady_clock::time_point deadline,
    std::chrono::steady_clock::time_point now, std::optional<std::chrono::milliseconds> cap) noexcept;

// Normal exit with status 0.
[[nodiscard]] bool exited_successfully(int wait_status) noexcept;

// "exit status: 2", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
[[nodiscard]] std::string describe_wait_status(int wait_status);

} // namespace rodereru::core
