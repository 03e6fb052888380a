/* alloc_fault: a library to preload (LD_PRELOAD) that makes allocations fail on purpose, for the
 * sweep of the end-to-end suite that fails the command's Nth allocation. It stands in front of
 * malloc, calloc, realloc, reallocarray, the aligned allocators and operator new, in every
 * program it is loaded into, and acts only in one program, named in its setting:
 *
 *     ALLOC_FAULT="PROGRAM N MODE COUNTERS"
 *
 * PROGRAM is the short name of the program to act in (every other program that loads the library
 * only passes its calls through); N the number of the first allocation to fail, counted from 1
 * (0: none fails); MODE "once" (the Nth alone fails) or "from" (the Nth and every later one
 * fails); COUNTERS the path of a file of at least 24 bytes that the library maps shared, where it
 * keeps three 64-bit counters: the allocations asked for so far, those it failed, and 1 when the
 * first one it failed was asked for inside the program's first password-database lookup
 * (getpwuid_r or getpwnam_r), where the C library sets up its name services (else 0). The counters live in the file
 * so that they can be read however the program ended (an _exit, a signal).
 *
 * The C library's own calls of malloc (from its name services, stdio and the dynamic loader once
 * it is relocated) go through the same symbols and are counted too. A failed malloc and friends
 * return NULL with errno ENOMEM. A failed operator new acts as the C++ runtime's own: it calls the
 * new handler while there is one (and tries again, which counts as another allocation), and
 * otherwise asks the next operator new for more than can ever be had, which throws
 * std::bad_alloc; the nothrow forms return NULL. In a program that links the C++ runtime
 * statically, its operator new calls malloc and is counted there; where the runtime is shared and
 * its operator new calls malloc, one operator new counts twice. Built with -fexceptions, so that a
 * new handler's exception passes through.
 *
 * The children of vfork share the counters with their parent until their exec. */

#define _GNU_SOURCE
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

typedef void* (*malloc_function)(size_t);
typedef void* (*calloc_function)(size_t, size_t);
typedef void* (*realloc_function)(void*, size_t);
typedef void* (*reallocarray_function)(void*, size_t, size_t);
typedef void* (*memalign_function)(size_t, size_t);
typedef int (*posix_memalign_function)(void**, size_t, size_t);
typedef void (*free_function)(void*);
typedef void* (*new_function)(size_t);
typedef void* (*new_aligned_function)(size_t, size_t);
typedef void* (*nothrow_new_function)(size_t, const void*);
typedef void (*new_handler)(void);
typedef new_handler (*get_new_handler_function)(void);
typedef int (*getpwuid_r_function)(uid_t, struct passwd*, char*, size_t, struct passwd**);
typedef int (*getpwnam_r_function)(const char*, struct passwd*, char*, size_t, struct passwd**);

static malloc_function real_malloc;
static calloc_function real_calloc;
static realloc_function real_realloc;
static reallocarray_function real_reallocarray;
static memalign_function real_memalign;
static memalign_function real_aligned_alloc;
static posix_memalign_function real_posix_memalign;
static free_function real_free;
static new_function real_new;
static new_function real_new_array;
static new_aligned_function real_new_aligned;
static new_aligned_function real_new_array_aligned;
static nothrow_new_function real_new_nothrow;
static nothrow_new_function real_new_array_nothrow;
static get_new_handler_function real_get_new_handler;
static getpwuid_r_function real_getpwuid_r;
static getpwnam_r_function real_getpwnam_r;

/* dlsym may allocate while the real functions are looked up: from here, never freed. */
static _Alignas(16) char bootstrap[4096];
static size_t bootstrap_used;
/* Set while the real functions are looked up, for the allocations that dlsym makes meanwhile
 * (a symbol it cannot find costs it an error message). volatile: the compiler must not drop or
 * move the stores around dlsym, which calls back into malloc here. */
static volatile int resolving;

enum state { unknown, passing, acting };
static enum state state = unknown;
static uint64_t first_failure;
static int from_on;
static uint64_t* counters; /* allocations asked for, failed, the first failed inside the first lookup */
static int lookups_begun;
static int in_first_lookup;

static int in_bootstrap(const void* pointer)
{
    return (const char*)pointer >= bootstrap && (const char*)pointer < bootstrap + sizeof bootstrap;
}

static void* bootstrap_allocate(size_t size)
{
    size = (size + 15) & ~(size_t)15;
    if (size > sizeof bootstrap - bootstrap_used) {
        return NULL;
    }
    void* pointer = bootstrap + bootstrap_used;
    bootstrap_used += size;
    return pointer; /* static storage: zeroed */
}

static void resolve(void)
{
    if (real_malloc != NULL || resolving) {
        return;
    }
    resolving = 1;
    real_calloc = (calloc_function)dlsym(RTLD_NEXT, "calloc");
    real_realloc = (realloc_function)dlsym(RTLD_NEXT, "realloc");
    real_reallocarray = (reallocarray_function)dlsym(RTLD_NEXT, "reallocarray");
    real_memalign = (memalign_function)dlsym(RTLD_NEXT, "memalign");
    real_aligned_alloc = (memalign_function)dlsym(RTLD_NEXT, "aligned_alloc");
    real_posix_memalign = (posix_memalign_function)dlsym(RTLD_NEXT, "posix_memalign");
    real_free = (free_function)dlsym(RTLD_NEXT, "free");
    real_new = (new_function)dlsym(RTLD_NEXT, "_Znwm");
    real_new_array = (new_function)dlsym(RTLD_NEXT, "_Znam");
    real_new_aligned = (new_aligned_function)dlsym(RTLD_NEXT, "_ZnwmSt11align_val_t");
    real_new_array_aligned = (new_aligned_function)dlsym(RTLD_NEXT, "_ZnamSt11align_val_t");
    real_new_nothrow = (nothrow_new_function)dlsym(RTLD_NEXT, "_ZnwmRKSt9nothrow_t");
    real_new_array_nothrow = (nothrow_new_function)dlsym(RTLD_NEXT, "_ZnamRKSt9nothrow_t");
    real_get_new_handler = (get_new_handler_function)dlsym(RTLD_DEFAULT, "_ZSt15get_new_handlerv");
    real_getpwuid_r = (getpwuid_r_function)dlsym(RTLD_NEXT, "getpwuid_r");
    real_getpwnam_r = (getpwnam_r_function)dlsym(RTLD_NEXT, "getpwnam_r");
    real_malloc = (malloc_function)dlsym(RTLD_NEXT, "malloc");
    resolving = 0;
}

static uint64_t parse_number(const char** text)
{
    uint64_t value = 0;
    while (**text >= '0' && **text <= '9') {
        value = value * 10 + (uint64_t)(**text - '0');
        ++*text;
    }
    return value;
}

extern char** environ;

/* Reads the setting without allocating, once the C library knows the program's name and its
 * environment: the sanitizers' runtime allocates before that. */
static void configure(void)
{
    if (state != unknown || program_invocation_short_name == NULL || environ == NULL) {
        return;
    }
    const char* setting = getenv("ALLOC_FAULT");
    if (setting == NULL) {
        state = passing;
        return;
    }
    const char* blank = strchr(setting, ' ');
    if (blank == NULL || (size_t)(blank - setting) != strlen(program_invocation_short_name)
        || strncmp(setting, program_invocation_short_name, (size_t)(blank - setting)) != 0) {
        state = passing;
        return;
    }
    const char* rest = blank + 1;
    first_failure = parse_number(&rest);
    if (strncmp(rest, " once ", 6) == 0) {
        rest += 6;
    } else if (strncmp(rest, " from ", 6) == 0) {
        from_on = 1;
        rest += 6;
    } else {
        state = passing;
        return;
    }
    const int fd = open(rest, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        state = passing;
        return;
    }
    void* mapped = mmap(NULL, 3 * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) {
        state = passing;
        return;
    }
    counters = mapped;
    state = acting;
}

/* Counts one allocation; true when it is to fail. */
static int fails(void)
{
    configure();
    if (state != acting) {
        return 0;
    }
    const uint64_t number = __atomic_add_fetch(&counters[0], 1, __ATOMIC_RELAXED);
    const int failing = first_failure != 0 && (from_on ? number >= first_failure : number == first_failure);
    if (failing) {
        if (__atomic_add_fetch(&counters[1], 1, __ATOMIC_RELAXED) == 1 && in_first_lookup) {
            counters[2] = 1;
        }
    }
    return failing;
}

EXPORT void* malloc(size_t size)
{
    resolve();
    if (real_malloc == NULL) {
        return bootstrap_allocate(size);
    }
    if (fails()) {
        errno = ENOMEM;
        return NULL;
    }
    return real_malloc(size);
}

EXPORT void* calloc(size_t count, size_t size)
{
    resolve();
    if (real_calloc == NULL) {
        return size != 0 && count > SIZE_MAX / size ? NULL : bootstrap_allocate(count * size);
    }
    if (fails()) {
        errno = ENOMEM;
        return NULL;
    }
    return real_calloc(count, size);
}

EXPORT void* realloc(void* pointer, size_t size)
{
    resolve();
    if (in_bootstrap(pointer) || real_realloc == NULL) {
        void* moved = malloc(size);
        if (moved != NULL && pointer != NULL) {
            const size_t room = (size_t)(bootstrap + sizeof bootstrap - (char*)pointer);
            memcpy(moved, pointer, size < room ? size : room);
        }
        return moved;
    }
    if (fails()) {
        errno = ENOMEM;
        return NULL;
    }
    return real_realloc(pointer, size);
}

EXPORT void* reallocarray(void* pointer, size_t count, size_t size)
{
    resolve();
    if (in_bootstrap(pointer) || real_reallocarray == NULL) {
        if (size != 0 && count > SIZE_MAX / size) {
            errno = ENOMEM;
            return NULL;
        }
        return realloc(pointer, count * size);
    }
    if (fails()) {
        errno = ENOMEM;
        return NULL;
    }
    return real_reallocarray(pointer, count, size);
}

EXPORT void* memalign(size_t alignment, size_t size)
{
    resolve();
    if (fails()) {
        errno = ENOMEM;
        return NULL;
    }
    return real_memalign(alignment, size);
}

EXPORT void* aligned_alloc(size_t alignment, size_t size)
{
    resolve();
    if (fails()) {
        errno = ENOMEM;
        return NULL;
    }
    return real_aligned_alloc(alignment, size);
}

EXPORT int posix_memalign(void** result, size_t alignment, size_t size)
{
    resolve();
    if (fails()) {
        return ENOMEM;
    }
    return real_posix_memalign(result, alignment, size);
}

EXPORT void free(void* pointer)
{
    if (pointer == NULL || in_bootstrap(pointer)) {
        return;
    }
    resolve();
    real_free(pointer);
}

/* As the C++ runtime's operator new: while an allocation fails, the new handler runs (it may
 * throw); without one, the next operator new is asked for what it can never give, and throws. */
static void* checked_new(new_function next, size_t size)
{
    while (fails()) {
        const new_handler handler = real_get_new_handler != NULL ? real_get_new_handler() : NULL;
        if (handler == NULL) {
            return next(SIZE_MAX / 2);
        }
        handler();
    }
    return next(size);
}

EXPORT void* _Znwm(size_t size)
{
    resolve();
    return checked_new(real_new, size);
}

EXPORT void* _Znam(size_t size)
{
    resolve();
    return checked_new(real_new_array, size);
}

static void* checked_new_aligned(new_aligned_function next, size_t size, size_t alignment)
{
    while (fails()) {
        const new_handler handler = real_get_new_handler != NULL ? real_get_new_handler() : NULL;
        if (handler == NULL) {
            return next(SIZE_MAX / 2, alignment);
        }
        handler();
    }
    return next(size, alignment);
}

EXPORT void* _ZnwmSt11align_val_t(size_t size, size_t alignment)
{
    resolve();
    return checked_new_aligned(real_new_aligned, size, alignment);
}

EXPORT void* _ZnamSt11align_val_t(size_t size, size_t alignment)
{
    resolve();
    return checked_new_aligned(real_new_array_aligned, size, alignment);
}

EXPORT void* _ZnwmRKSt9nothrow_t(size_t size, const void* tag)
{
    resolve();
    return fails() ? NULL : real_new_nothrow(size, tag);
}

EXPORT void* _ZnamRKSt9nothrow_t(size_t size, const void* tag)
{
    resolve();
    return fails() ? NULL : real_new_array_nothrow(size, tag);
}

EXPORT int getpwuid_r(uid_t uid, struct passwd* record, char* buffer, size_t size, struct passwd** result)
{
    resolve();
    in_first_lookup = lookups_begun++ == 0;
    const int rc = real_getpwuid_r(uid, record, buffer, size, result);
    in_first_lookup = 0;
    return rc;
}

EXPORT int getpwnam_r(const char* name, struct passwd* record, char* buffer, size_t size, struct passwd** result)
{
    resolve();
    in_first_lookup = lookups_begun++ == 0;
    const int rc = real_getpwnam_r(name, record, buffer, size, result);
    in_first_lookup = 0;
    return rc;
}
