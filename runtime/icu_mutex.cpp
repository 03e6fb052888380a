// ICU's locks and one-time initialisation, for a program that must not load libpthread.
//
// ICU's own versions (umutex.cpp) start with std::call_once, and wait on a condition variable for
// another thread's initialisation. Against a C library before 2.34, std::call_once needs
// pthread_once, which only libpthread has there: linking ICU's versions makes every run load
// libpthread, for nothing else. These four functions take their place: one lock, recursive, for all
// of ICU's mutexes and for its one-time initialisations, held by a thread that runs an
// initialisation until it is done. The lock is a constant-initialised mutex of the C library,
// whose functions glibc's libc carries on every version (before 2.34 they do nothing until
// libpthread is loaded, which no program without threads needs). Holding one lock for all of them
// serialises more than ICU would, never less; it is recursive because ICU may take one of its
// mutexes while it holds another, or start an initialisation from within one.
//
// They stand in for ICU internals, whose names and layout belong to the exact ICU version that
// scripts/trees/icu.sh builds and checks against the headers: another version fails the build here, and
// should ICU's own umutex object be linked all the same (something else of it referred to), its
// definitions of the same functions make the link fail.

#include <pthread.h>

#include <unicode/utypes.h>
#include <unicode/uvernum.h>

#include <atomic>
#include <cstdint>

static_assert(U_ICU_VERSION_MAJOR_NUM == 72 && U_ICU_VERSION_MINOR_NUM == 1,
    "these stand in for ICU 72.1's umutex functions: check them against the new version's umutex.h");

namespace {

pthread_mutex_t icu_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// A one-time initialisation's state, the first member of ICU's UInitOnce: 0 not started, 1 running,
// 2 done.
std::atomic<std::int32_t>& state_of(void* init_once)
{
    return *static_cast<std::atomic<std::int32_t>*>(init_once);
}

} // namespace

U_NAMESPACE_BEGIN

class UMutex;
struct UInitOnce;

// True when the caller is to run the initialisation, holding the lock until it calls
// umtx_initImplPostInit; false when it has run already.
U_COMMON_API UBool U_EXPORT2 umtx_initImplPreInit(UInitOnce& init_once)
{
    ::pthread_mutex_lock(&icu_lock);
    auto& state = state_of(&init_once);
    if (state.load(std::memory_order_acquire) == 0) {
        state.store(1, std::memory_order_release);
        return true;
    }
    // Done: an initialisation that ran to its end on this or another thread, since whoever runs one
    // holds the lock until then. (1 would be this thread starting the same one from within itself,
    // which ICU never does.)
    ::pthread_mutex_unlock(&icu_lock);
    return false;
}

U_COMMON_API void U_EXPORT2 umtx_initImplPostInit(UInitOnce& init_once)
{
    state_of(&init_once).store(2, std::memory_order_release);
    ::pthread_mutex_unlock(&icu_lock);
}

U_NAMESPACE_END

U_CAPI void U_EXPORT2 umtx_lock(icu::UMutex* /*mutex*/)
{
    ::pthread_mutex_lock(&icu_lock);
}

U_CAPI void U_EXPORT2 umtx_unlock(icu::UMutex* /*mutex*/)
{
    ::pthread_mutex_unlock(&icu_lock);
}
