/* uid_map_hook: a library to preload (LD_PRELOAD) that serves a program's later reads of a uid map
 * from another file, as if the process had been moved into another user namespace in the middle
 * of its run. It hooks openat and openat64; from the Nth call on whose name is "uid_map" or ends
 * in "/uid_map", the call opens PATH instead, with the caller's flags. Every other call goes to
 * the C library unchanged.
 *
 * The setting is read once, when the library is loaded, from the environment:
 *
 *     UID_MAP_HOOK="N PATH"
 *
 * Without it, or with N of 0, every call passes through. The count is the process's own (a child
 * that shares its parent's memory until its exec shares it too); nothing is allocated and no
 * stdio is used, so the hooks are safe there. */

#define _GNU_SOURCE
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#define EXPORT __attribute__((visibility("default")))

typedef int (*openat_function)(int, const char*, int, ...);

static openat_function real_openat;
static openat_function real_openat64;

static unsigned long serve_from; /* the first call served from other_map; 0: none */
static unsigned long uid_map_calls;
static char other_map[1024];

static int names_a_uid_map(const char* path)
{
    static const char name[] = "uid_map";
    const size_t length = strlen(path);
    const size_t name_length = sizeof name - 1;
    if (length < name_length || strcmp(path + length - name_length, name) != 0) {
        return 0;
    }
    return length == name_length || path[length - name_length - 1] == '/';
}

/* The mode argument exists only for the flags that create a file. */
static mode_t mode_argument(int flags, va_list arguments)
{
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        return (mode_t)va_arg(arguments, unsigned int);
    }
    return 0;
}

static int hooked_openat(openat_function real, int directory, const char* path, int flags, mode_t mode)
{
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    if (serve_from != 0 && path != NULL && names_a_uid_map(path) && ++uid_map_calls >= serve_from) {
        return real(AT_FDCWD, other_map, flags, mode);
    }
    return real(directory, path, flags, mode);
}

EXPORT int openat(int directory, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return hooked_openat(real_openat, directory, path, flags, mode);
}

EXPORT int openat64(int directory, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return hooked_openat(real_openat64, directory, path, flags, mode);
}

static __attribute__((constructor)) void load(void)
{
    real_openat = (openat_function)dlsym(RTLD_NEXT, "openat");
    real_openat64 = (openat_function)dlsym(RTLD_NEXT, "openat64");
    const char* setting = getenv("UID_MAP_HOOK");
    if (setting == NULL) {
        return;
    }
    unsigned long from = 0;
    for (; *setting >= '0' && *setting <= '9'; ++setting) {
        from = from * 10 + (unsigned long)(*setting - '0');
    }
    if (*setting != ' ' || strlen(setting + 1) >= sizeof other_map) {
        return;
    }
    strcpy(other_map, setting + 1);
    serve_from = from;
}
