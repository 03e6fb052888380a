#pragma once

#include <sys/types.h>

#include <expected>

#include "rodereru/core/fd.hpp"
#include "rodereru/core/process.hpp"

namespace rodereru::core {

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
// The signal dispositions that are not the default are read at the first start and reset in every
// child from then on: the process settles its own at start-up and must not change them after.
// One start at a time: every child runs on the same stack until its exec.
[[nodiscard]] std::expected<pid_t, int> start_program(const Command& command, int out, int err);

} // namespace rodereru::core
