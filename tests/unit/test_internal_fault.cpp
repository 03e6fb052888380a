#include <gtest/gtest.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string_view>

#include "internal_fault.hpp"

namespace rodereru::cli {
namespace {

template <typename Exception> std::string_view reason_for(const Exception& exception)
{
    try {
        throw exception;
    } catch (...) {
        return current_fault_reason();
    }
}

TEST(InternalFault, ReasonNamesTheExceptionBeingHandled)
{
    EXPECT_EQ(reason_for(std::bad_alloc()), "out of memory");
    EXPECT_EQ(reason_for(std::bad_array_new_length()), "out of memory"); // derives from bad_alloc
    EXPECT_EQ(reason_for(std::length_error("basic_string::_M_create")), "basic_string::_M_create");
    EXPECT_EQ(reason_for(42), "internal error");
    EXPECT_EQ(current_fault_reason(), "internal error"); // outside any handler
}

TEST(InternalFault, StopsWithOneLineAndStatus101)
{
    EXPECT_EXIT(stop_for_internal_fault("out of memory"), ::testing::ExitedWithCode(101),
        "^vornel-zeradirerezer: out of memory\n$");
    // A reason longer than the line's buffer is cut, and the line still ends.
    EXPECT_EXIT(stop_for_internal_fault(std::string(2000, 'r')), ::testing::ExitedWithCode(101), "r\n$");
}

TEST(InternalFault, TerminateEndsTheSameWayInsteadOfAborting)
{
    const auto throw_from_noexcept = []() noexcept {
        stop_for_internal_fault_on_terminate();
        // An exception cannot leave a noexcept function: std::terminate is called.
        [](bool fail) {
            if (fail) {
                throw std::bad_alloc();
            }
        }(true);
    };
    EXPECT_EXIT(throw_from_noexcept(), ::testing::ExitedWithCode(101), "^vornel-zeradirerezer: out of memory\n$");
}

// The new handler that operator new calls when memory has run out throws std::bad_alloc. Only a
// terminate while that exception is being allocated says "out of memory" without an exception:
// once it was thrown (and here handled), a terminate without an exception is an internal error.
TEST(InternalFault, AfterAHandledAllocationFailureTerminateIsStillAnInternalError)
{
    const auto terminate_after = [](bool allocation_failed) {
        stop_for_internal_fault_on_terminate();
        if (allocation_failed) {
            try {
                std::get_new_handler()();
            } catch (...) {
                if (current_fault_reason() != "out of memory") {
                    stop_for_internal_fault("the new handler did not throw std::bad_alloc");
                }
            }
        }
        std::terminate();
    };
    for (const bool allocation_failed : {false, true}) {
        SCOPED_TRACE(allocation_failed);
        EXPECT_EXIT(terminate_after(allocation_failed), ::testing::ExitedWithCode(101),
            "^vornel-zeradirerezer: internal error\n$");
    }
}

} // namespace
} // namespace rodereru::cli
