#pragma once

#include <sys/types.h>

#include <expected>
#include <string_view>

#include "rodereru/core/fd.hpp"
#include "rodereru/core/process.hpp"

namespace rodereru::core {

// How a program is started. Both give the child the same signal state, descriptors and
// environment, and both report a program that cannot be executed as an error number.
enum class SpawnWay {
    // posix_spawn, which reports a failed exec itself from glibc 2.24 on.
    posix_spawn,
    // fork and exec, the child writing the exec's error number into a close-on-exec pipe: before
    // glibc 2.24, posix_spawn lets such a child exit with 127 and reports success.
    fork_exec,
};

// The way for a C library of this version ("2.17", "2.36"): posix_spawn from 2.24 on, fork_exec
// before and for a version text it cannot read.
[[nodiscard]] SpawnWay spawn_way_for(std::string_view libc_version) noexcept;

// The way for the C library this process runs with, asked once.
[[nodiscard]] SpawnWay spawn_way() noexcept;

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
// number of the step that failed, exec included. A relative path, or a NUL byte in the path or
// an argument, is refused with EINVAL.
[[nodiscard]] std::expected<pid_t, int> start_program(const Command& command, int out, int err, SpawnWay way);

} // namespace rodereru::core
