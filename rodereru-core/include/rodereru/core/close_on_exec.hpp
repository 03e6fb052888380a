#pragma once

namespace rodereru::core {

// How the descriptors inherited from whoever started the command are marked close-on-exec.
enum class CloseOnExecWay {
    close_range,  // close_range(CLOSE_RANGE_CLOEXEC): Linux 5.11 and later
    proc_listing, // each descriptor that /proc/self/fd lists, where that is procfs
    up_to_limit,  // every open descriptor below the hard RLIMIT_NOFILE, one fcntl per number
};

// Marks every descriptor above standard error close-on-exec, so that only 0, 1 and 2 reach the
// programs the command starts: the command opens its own descriptors close-on-exec, but those
// it inherited may not be. Called once at start-up, before any program is started. Tries the ways
// in the order above and stops at the first that works; the last one always does.
void mark_inherited_close_on_exec() noexcept;

// One way only: 0, or the error number that made it fail (ENOSYS or EINVAL for a kernel without
// the flag, for one). For tests.
[[nodiscard]] int mark_inherited_close_on_exec(CloseOnExecWay way) noexcept;

} // namespace rodereru::core
