#pragma once

#include <string_view>

namespace rodereru::cli {

inline constexpr int kInternalFaultStatus = 101;

// Ends the process for an internal fault: "vornel-zeradirerezer: {reason}" on standard error and
// exit status 101. Allocates nothing, so that it works when memory has run out; callers have
// released what they own (children killed and reaped, descriptors closed) by unwinding first.
[[noreturn]] void stop_for_internal_fault(std::string_view reason) noexcept;

// The reason to give for the exception being handled: "out of memory" for an allocation failure
// (also when the runtime could not find memory for its exception), the exception's own text for
// another, "internal error" for anything else. Call only inside a handler (a catch block or the
// terminate handler).
[[nodiscard]] std::string_view current_fault_reason() noexcept;

// Makes std::terminate (an exception that leaves a noexcept function or a destructor, where it
// cannot unwind to main, or one that cannot be allocated) end the process the same way instead
// of by SIGABRT; installs the new handler that lets it tell an allocation failure whose exception
// could not be allocated from other faults.
void stop_for_internal_fault_on_terminate() noexcept;

} // namespace rodereru::cli
