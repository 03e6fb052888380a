// The runtime that programs link (runtime/): in the release build the unwinder is Debian 11's
// gcc 10 libgcc_eh.a, linked in, which finds frames through dl_iterate_phdr.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

// Called by qsort, a C function of the C library without unwind tables of ours.
extern "C" int compare_or_throw(const void* left, const void* right)
{
    const int a = *static_cast<const int*>(left);
    const int b = *static_cast<const int*>(right);
    if (a == 3 || b == 3) {
        throw std::runtime_error("thrown through qsort");
    }
    return (a > b) - (a < b);
}

TEST(Unwinder, CarriesAnExceptionThroughFramesOfTheCLibrary)
{
    std::array<int, 4> values {5, 3, 1, 4};
    std::string caught;
    try {
        std::qsort(values.data(), values.size(), sizeof(int), compare_or_throw);
    } catch (const std::runtime_error& error) {
        caught = error.what();
    }
    EXPECT_EQ(caught, "thrown through qsort");
}

} // namespace
