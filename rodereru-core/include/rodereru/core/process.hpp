#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "rodereru/core/spawn.hpp"

namespace rodereru::core {

struct RunLimits {
    // Time from the call, the child's start included, after which the child is killed; none means
    // wait for ever. A start that ends after it is followed at once by the kill.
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
// Without a time limit both streams are read to their end. With one, the child is killed with
// SIGKILL and reaped when the limit is reached; a child that has ended in time is judged with
// what was read by then, even if something it left behind still holds a pipe open.
[[nodiscard]] std::expected<Finished, RunError> run_captured(const Command& command, const RunLimits& limits = {});

// Normal exit with status 0.
[[nodiscard]] bool exited_successfully(int wait_status) noexcept;

// "exit status: 2", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
[[nodiscard]] std::string describe_wait_status(int wait_status);

} // namespace rodereru::core
