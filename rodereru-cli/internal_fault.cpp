#include "internal_fault.hpp"

#include <unistd.h>

#include <array>
#include <exception>
#include <new>

#include "command_name.hpp"
#include "rodereru/core/fd.hpp"

namespace rodereru::cli {

void stop_for_internal_fault(std::string_view reason) noexcept
{
    // One write of one line, built in place: nothing here may allocate.
    std::array<char, 512> line {};
    std::size_t used = 0;
    const auto append = [&](std::string_view part) {
        const std::size_t room = line.size() - 1 - used; // one byte stays for the line feed
        used += part.copy(line.data() + used, room);
    };
    append(kCommandName);
    append(": ");
    append(reason);
    line[used++] = '\n';
    (void)core::write_all(STDERR_FILENO, std::string_view(line.data(), used));
    ::_exit(kInternalFaultStatus);
}

std::string_view current_fault_reason() noexcept
{
    const std::exception_ptr current = std::current_exception();
    if (!current) {
        return "internal error";
    }
    try {
        std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "internal error";
    }
}

void stop_for_internal_fault_on_terminate() noexcept
{
    (void)std::set_terminate([] { stop_for_internal_fault(current_fault_reason()); });
}

} // namespace rodereru::cli
