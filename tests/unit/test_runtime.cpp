// The runtime that programs link (runtime/): in the release build the unwinder is Debian 11's
// gcc 10 libgcc_eh.a, linked in, which finds frames through dl_iterate_phdr; and wherever ICU is
// linked statically, its locks and one-time initialisations are those of icu_mutex.cpp.

#include <gtest/gtest.h>

#include <unicode/uclean.h>
#include <unicode/utypes.h>
#include <unicode/uvernum.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if RODERERU_ICU_PINNED
// ICU's internal locking entry points, as ICU declares them (umutex.h); a program with ICU linked
// statically gets runtime/icu_mutex.cpp's, one with the shared library ICU's own. Declared as the
// pinned ICU version has them: builds against any other ICU do not test them.
U_NAMESPACE_BEGIN
class UMutex;
struct UInitOnce;
U_COMMON_API UBool U_EXPORT2 umtx_initImplPreInit(UInitOnce&);
U_COMMON_API void U_EXPORT2 umtx_initImplPostInit(UInitOnce&);
U_NAMESPACE_END
U_CAPI void U_EXPORT2 umtx_lock(icu::UMutex* mutex);
U_CAPI void U_EXPORT2 umtx_unlock(icu::UMutex* mutex);
#endif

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

#if RODERERU_ICU_PINNED
constexpr int kThreads = 8;

// Runs `work` on several threads at once, released together.
template <typename Work> void on_several_threads(Work work)
{
    std::atomic<bool> go {false};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&go, &work, i] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            work(i);
        });
    }
    go.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
}

TEST(IcuLocking, ALockKeepsOutEveryOtherThread)
{
    constexpr int kRounds = 2000;
    // A read and a later write of a plain counter: any two threads inside at once lose a count.
    volatile long counter = 0;
    on_several_threads([&counter](int) {
        for (int round = 0; round < kRounds; ++round) {
            umtx_lock(nullptr);
            const long seen = counter;
            std::this_thread::yield();
            counter = seen + 1;
            umtx_unlock(nullptr);
        }
    });
    EXPECT_EQ(counter, long {kThreads} * kRounds);
}

// The layout of ICU's UInitOnce: its state first.
struct InitOnce {
    std::atomic<std::int32_t> state {0};
    UErrorCode error = U_ZERO_ERROR;
};

TEST(IcuLocking, AOneTimeInitialisationRunsOnceAndIsDoneForEveryoneAfterIt)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        InitOnce once;
        std::atomic<int> runs {0};
        std::atomic<bool> done {false};
        std::atomic<int> saw_it_undone {0};
        on_several_threads([&](int) {
            auto& uio = reinterpret_cast<icu::UInitOnce&>(once);
            if (icu::umtx_initImplPreInit(uio)) {
                runs.fetch_add(1);
                std::this_thread::yield();
                done.store(true);
                icu::umtx_initImplPostInit(uio);
            } else if (!done.load()) {
                saw_it_undone.fetch_add(1);
            }
        });
        ASSERT_EQ(runs.load(), 1);
        ASSERT_EQ(saw_it_undone.load(), 0) << "a thread went on before the initialisation was done";
        ASSERT_EQ(once.state.load(), 2);
    }
    // And ICU's own, through its public start: one initialisation, whose outcome every thread
    // gets (without a data table, that it found none).
    std::array<UErrorCode, kThreads> statuses {};
    on_several_threads([&statuses](int i) {
        UErrorCode status = U_ZERO_ERROR;
        u_init(&status);
        statuses[static_cast<std::size_t>(i)] = status;
    });
    for (const UErrorCode status : statuses) {
        EXPECT_EQ(status, statuses[0]) << u_errorName(status) << " against " << u_errorName(statuses[0]);
    }
}
#endif

} // namespace
