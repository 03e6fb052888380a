#include "internal_fault.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <exception>
#include <new>

#include "command_name.hpp"
#include "rodereru/core/fd.hpp"

namespace rodereru::cli {

namespace {

// The C++ runtime allocates every exception object: from the heap or, when the heap has nothing
// left, from an emergency pool that it sets aside before main. Under a tight address-space limit
// that pool itself may never have been allocated. Then the std::bad_alloc of the first failed
// allocation cannot be thrown: the runtime calls std::terminate with no exception at all, which
// looks just like a real internal fault (a rethrow with nothing to rethrow, say). So the new
// handler below marks the one window in which that can happen: from the failed allocation until
// the constructor of its exception runs, which is only once the runtime has found memory for the
// object. A terminate inside that window means that memory ran out, and nothing else; every
// other terminate without an exception stays an internal error.
constinit std::atomic<bool> throwing_out_of_memory {false};

// What operator new throws, through the handler below, when memory has run out.
class OutOfMemory final : public std::bad_alloc {
public:
    OutOfMemory() noexcept { throwing_out_of_memory.store(false, std::memory_order_relaxed); }
};

void on_allocation_failure()
{
    throwing_out_of_memory.store(true, std::memory_order_relaxed);
    throw OutOfMemory();
}

} // namespace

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
    if (throwing_out_of_memory.load(std::memory_order_relaxed)) {
        return "out of memory";
    }
    if (!std::current_exception()) {
        return "internal error";
    }
    // A plain rethrow reuses the exception object; std::rethrow_exception would allocate another
    // one, which may fail for want of memory just here.
    try {
        throw;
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
    (void)std::set_new_handler(on_allocation_failure);
    (void)std::set_terminate([] { stop_for_internal_fault(current_fault_reason()); });
}

} // namespace rodereru::cli
