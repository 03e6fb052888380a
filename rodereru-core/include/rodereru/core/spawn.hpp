#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "rodereru/core/fd.hpp"

namespace rodereru::core {

enum class StdinMode { null_device, inherit };

// A program started directly by absolute path, never through a shell or a PATH search.
// argv[0] is `path`; `args` follow it. A relative path, or a NUL byte in the path or in an
// argument, is refused at the start with EINVAL rather than cut short.
struct Command {
    std::string path;
    std::vector<std::string> args;
    StdinMode stdin_mode = StdinMode::null_device;
};

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// A close-on-exec pipe whose ends are both above standard error, so that setting up the child's
// 0, 1 and 2 cannot overwrite them when the caller runs with a standard descriptor closed.
[[nodiscard]] std::expected<Pipe, int> make_pipe() noexcept;

// Starts the command's program with standard input as its mode says, standard output on `out`
// and standard error on `err` (both above standard error), every signal at its default action
// and nothing blocked, and this process's environment. Descriptors other than 0, 1 and 2 reach
// the child unless they are close-on-exec (see close_on_exec.hpp). The child's pid, or the error
// number of the step that failed, exec included, on every C library. A relative path, or a NUL
// byte in the path or an argument, is refused with EINVAL.
//
// The program does not outlive this process: the kernel kills it with SIGKILL when this thread
// ends (unless the program changes its user or group ids, or is set-user-ID, which clears that).
// Standard output's stdio buffer is flushed before the start, and what the child put into it
// before its exec (it shares our memory until then) is dropped.
//
// The signal dispositions that are not the default are read at the first start and reset in every
// child from then on: the process settles its own at start-up and must not change them after.
// One start at a time: every child runs on the same stack until its exec.
[[nodiscard]] std::expected<pid_t, int> start_program(const Command& command, int out, int err);

} // namespace rodereru::core
