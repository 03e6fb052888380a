/* exec_open_hook: a library to preload (/etc/ld.so.preload or LD_PRELOAD) that behaves like the
 * exec loggers and security agents of hosting servers. It hooks execve, open, open64, openat and
 * openat64 in every program it is loaded into; each hook first uses a frame of FRAME bytes on the
 * stack (every byte written, then read back), appends one record of the call to a file, and then
 * calls the C library's function with errno as the caller left it. It also hooks prctl, which it
 * only passes through but for the kill-starter setting below.
 *
 * Settings are read once, when the library is loaded, from CONFIG_PATH: a first line
 *
 *     FRAME RECORD-PATH
 *
 * and, on the lines after it, any of these, which make the hook misbehave as some real ones do:
 *
 *     delay-execve MILLISECONDS PATH   wait that long before the real execve of PATH
 *     stdout-before-execve NAME TEXT   in the program named NAME (its short name), put TEXT into
 *                                      standard output's stdio buffer, unflushed, before each real
 *                                      execve (an exec logger that writes its lines to stdout)
 *
 * and these, which stand in for what others do at the very moment a program acts:
 *
 *     rename-before-create FROM PATH   before an open that may create PATH (O_CREAT), rename FROM
 *                                      to PATH: a file put in place by someone who may write the
 *                                      directory, between a look at the path and the create
 *     kill-starter NAME N              in the Nth child that the program named NAME starts, at the
 *                                      child's first prctl (before its exec), kill NAME with
 *                                      SIGKILL and wait until another process has taken the child
 *                                      over: the program killed while its child is starting
 *
 * A file keeps the settings for every program: the loader reads /etc/ld.so.preload without
 * arguments, and an environment can be replaced on the way (setpriv, the platform's programs).
 * Without the file the hooks only pass the calls through.
 *
 * One record per call, written with a single write(2) on a descriptor opened with O_APPEND:
 *
 *     PID NAME FUNCTION BYTES PATH
 *
 * NAME is the program's short name (the parent's, in a child that has not yet called execve),
 * FUNCTION the hooked function or "loaded" for the load itself, BYTES how many bytes of the frame
 * read back as written (FRAME unless the stack was overwritten meanwhile; the load records FRAME),
 * PATH the path argument ("-" for the load). A kill-starter child records "killed-starter" with
 * the starter's pid as its PATH.
 *
 * The hooks run in children that share their parent's memory until their exec (vfork): there they
 * may call only async-signal-safe functions, so they allocate nothing and use no stdio (except
 * where stdout-before-execve asks for it); every function of the C library is resolved in the
 * constructor. */

#define _GNU_SOURCE
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#ifndef CONFIG_PATH
#define CONFIG_PATH "/etc/exec_open_hook.conf"
#endif

#define EXPORT __attribute__((visibility("default")))

typedef int (*execve_function)(const char*, char* const[], char* const[]);
typedef int (*open_function)(const char*, int, ...);
typedef int (*openat_function)(int, const char*, int, ...);
typedef int (*prctl_function)(int, unsigned long, unsigned long, unsigned long, unsigned long);

static execve_function real_execve;
static open_function real_open;
static open_function real_open64;
static openat_function real_openat;
static openat_function real_openat64;
static prctl_function real_prctl;

static size_t frame_bytes;
static int record_fd = -1;

#define SETTING_SIZE 1024
static unsigned long delay_milliseconds;
static char delay_path[SETTING_SIZE];
static char stdout_program[SETTING_SIZE];
static char stdout_text[SETTING_SIZE];
static char rename_from[SETTING_SIZE];
static char rename_path[SETTING_SIZE];
static char kill_program[SETTING_SIZE];
static unsigned long kill_at_child;
/* The pid of the program the library was loaded into: a child that has not yet called execve
 * runs the same image under another pid. Children started with vfork share this memory with
 * their parent, so the count of them goes on from one to the next. */
static pid_t loaded_pid;
static unsigned long children_started;

/* Appends a field and the blank after it to the line at *used, cut short where the line is full.
 * A blank or line feed inside the field reads "?", so that a record is one line of five fields. */
static void append(char* line, size_t size, size_t* used, const char* text)
{
    for (; *text != '\0' && *used < size - 2; ++text) {
        line[(*used)++] = (*text == '\n' || *text == ' ') ? '?' : *text;
    }
    line[(*used)++] = ' ';
}

static void append_number(char* line, size_t size, size_t* used, unsigned long value)
{
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char text[24];
    for (size_t i = 0; i < count; ++i) {
        text[i] = digits[count - 1 - i];
    }
    text[count] = '\0';
    append(line, size, used, text);
}

static void write_record(const char* function, size_t intact, const char* path)
{
    if (record_fd < 0) {
        return;
    }
    char line[512];
    size_t used = 0;
    append_number(line, sizeof line, &used, (unsigned long)getpid());
    append(line, sizeof line, &used, program_invocation_short_name);
    append(line, sizeof line, &used, function);
    append_number(line, sizeof line, &used, intact);
    append(line, sizeof line, &used, path != NULL ? path : "(null)");
    line[used - 1] = '\n';
    (void)write(record_fd, line, used);
}

static unsigned char pattern(size_t i)
{
    return (unsigned char)(i * 31U + 7U);
}

/* The frame and the record, in a function of its own so that the frame lies below the hook's. */
static __attribute__((noinline)) void observe(const char* function, const char* path)
{
    const int saved_errno = errno;
    size_t intact = 0;
    if (frame_bytes > 0) {
        volatile unsigned char frame[frame_bytes];
        for (size_t i = 0; i < frame_bytes; ++i) {
            frame[i] = pattern(i);
        }
        for (size_t i = 0; i < frame_bytes; ++i) {
            intact += frame[i] == pattern(i);
        }
    }
    write_record(function, intact, path);
    errno = saved_errno;
}

/* The mode argument exists only for the flags that create a file. */
static mode_t mode_argument(int flags, va_list arguments)
{
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        return (mode_t)va_arg(arguments, unsigned int);
    }
    return 0;
}

/* What the misbehaving settings ask for, just before the real execve. */
static void misbehave(const char* path)
{
    if (stdout_program[0] != '\0' && strcmp(program_invocation_short_name, stdout_program) == 0) {
        (void)fputs(stdout_text, stdout);
    }
    if (delay_path[0] != '\0' && strcmp(path, delay_path) == 0) {
        struct timespec left = {(time_t)(delay_milliseconds / 1000), (long)(delay_milliseconds % 1000) * 1000000L};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
}

EXPORT int execve(const char* path, char* const argv[], char* const envp[])
{
    observe("execve", path);
    const int saved_errno = errno;
    misbehave(path);
    errno = saved_errno;
    if (real_execve == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real_execve(path, argv, envp);
}

/* Kills the parent, which waits for this child to leave its memory, and waits (at most ten
 * seconds) until another process has taken the child over. */
static void kill_the_starter(void)
{
    const pid_t starter = getppid();
    char text[24];
    size_t used = 0;
    append_number(text, sizeof text, &used, (unsigned long)starter);
    text[used - 1] = '\0';
    write_record("killed-starter", 0, text);
    (void)kill(starter, SIGKILL);
    for (int waited = 0; waited < 10000 && getppid() == starter; ++waited) {
        struct timespec pause = {0, 1000000L};
        (void)nanosleep(&pause, NULL);
    }
}

EXPORT int prctl(int option, ...)
{
    va_list arguments;
    va_start(arguments, option);
    const unsigned long second = va_arg(arguments, unsigned long);
    const unsigned long third = va_arg(arguments, unsigned long);
    const unsigned long fourth = va_arg(arguments, unsigned long);
    const unsigned long fifth = va_arg(arguments, unsigned long);
    va_end(arguments);
    if (kill_at_child != 0 && getpid() != loaded_pid
        && strcmp(program_invocation_short_name, kill_program) == 0) {
        const int saved_errno = errno;
        if (++children_started == kill_at_child) {
            kill_the_starter();
        }
        errno = saved_errno;
    }
    if (real_prctl == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real_prctl(option, second, third, fourth, fifth);
}

/* Reads the mode argument of the variadic function that this expands in. */
#define MODE_ARGUMENT(flags, mode)                                                                                     \
    mode_t mode;                                                                                                       \
    do {                                                                                                               \
        va_list arguments;                                                                                             \
        va_start(arguments, flags);                                                                                    \
        mode = mode_argument(flags, arguments);                                                                        \
        va_end(arguments);                                                                                             \
    } while (0)

/* One of the open family: relative to the directory for the openat pair (real_at), plain for the
 * open pair (real). */
static int hooked_open(const char* function, open_function real, openat_function real_at, int directory,
    const char* path, int flags, mode_t mode)
{
    observe(function, path);
    if (rename_path[0] != '\0' && (flags & O_CREAT) != 0 && strcmp(path, rename_path) == 0) {
        const int saved_errno = errno;
        (void)rename(rename_from, rename_path);
        errno = saved_errno;
    }
    if (real_at != NULL) {
        return real_at(directory, path, flags, mode);
    }
    if (real != NULL) {
        return real(path, flags, mode);
    }
    errno = ENOSYS;
    return -1;
}

EXPORT int open(const char* path, int flags, ...)
{
    MODE_ARGUMENT(flags, mode);
    return hooked_open("open", real_open, NULL, AT_FDCWD, path, flags, mode);
}

EXPORT int open64(const char* path, int flags, ...)
{
    MODE_ARGUMENT(flags, mode);
    return hooked_open("open64", real_open64, NULL, AT_FDCWD, path, flags, mode);
}

EXPORT int openat(int directory, const char* path, int flags, ...)
{
    MODE_ARGUMENT(flags, mode);
    return hooked_open("openat", NULL, real_openat, directory, path, flags, mode);
}

EXPORT int openat64(int directory, const char* path, int flags, ...)
{
    MODE_ARGUMENT(flags, mode);
    return hooked_open("openat64", NULL, real_openat64, directory, path, flags, mode);
}

/* Copies the text from `at` up to the end of its line into `target`, cut short where it is full;
 * returns where the line ends. */
static const char* copy_to_line_end(const char* at, char* target, size_t size)
{
    size_t used = 0;
    for (; *at != '\0' && *at != '\n'; ++at) {
        if (used < size - 1) {
            target[used++] = *at;
        }
    }
    target[used] = '\0';
    return at;
}

/* Copies the word at `at` into `target` and skips the blanks after it; returns what follows. */
static const char* copy_word(const char* at, char* target, size_t size)
{
    size_t used = 0;
    for (; *at != '\0' && *at != '\n' && *at != ' '; ++at) {
        if (used < size - 1) {
            target[used++] = *at;
        }
    }
    target[used] = '\0';
    while (*at == ' ') {
        ++at;
    }
    return at;
}

/* The lines after the first: one setting each, as the comment at the top says. */
static void read_misbehaviour(const char* at)
{
    while (*at != '\0') {
        char key[64];
        at = copy_word(at, key, sizeof key);
        if (strcmp(key, "delay-execve") == 0) {
            unsigned long milliseconds = 0;
            for (; *at >= '0' && *at <= '9'; ++at) {
                milliseconds = milliseconds * 10 + (unsigned long)(*at - '0');
            }
            while (*at == ' ') {
                ++at;
            }
            delay_milliseconds = milliseconds;
            at = copy_to_line_end(at, delay_path, sizeof delay_path);
        } else if (strcmp(key, "stdout-before-execve") == 0) {
            at = copy_word(at, stdout_program, sizeof stdout_program);
            at = copy_to_line_end(at, stdout_text, sizeof stdout_text);
        } else if (strcmp(key, "rename-before-create") == 0) {
            at = copy_word(at, rename_from, sizeof rename_from);
            at = copy_to_line_end(at, rename_path, sizeof rename_path);
        } else if (strcmp(key, "kill-starter") == 0) {
            at = copy_word(at, kill_program, sizeof kill_program);
            for (; *at >= '0' && *at <= '9'; ++at) {
                kill_at_child = kill_at_child * 10 + (unsigned long)(*at - '0');
            }
            char ignored[SETTING_SIZE];
            at = copy_to_line_end(at, ignored, sizeof ignored);
        } else {
            char ignored[SETTING_SIZE];
            at = copy_to_line_end(at, ignored, sizeof ignored);
        }
        if (*at == '\n') {
            ++at;
        }
    }
}

/* "FRAME RECORD-PATH": the frame size, then the record file's path up to the end of the line;
 * then the misbehaving settings. */
static void read_settings(char* record_path, size_t size)
{
    record_path[0] = '\0';
    const int fd = real_open(CONFIG_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    char text[4096];
    ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) {
        return;
    }
    text[length] = '\0';
    const char* at = text;
    size_t frame = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        frame = frame * 10 + (size_t)(*at - '0');
    }
    while (*at == ' ') {
        ++at;
    }
    at = copy_to_line_end(at, record_path, size);
    frame_bytes = frame;
    if (*at == '\n') {
        read_misbehaviour(at + 1);
    }
}

static __attribute__((constructor)) void load(void)
{
    real_execve = (execve_function)dlsym(RTLD_NEXT, "execve");
    real_open = (open_function)dlsym(RTLD_NEXT, "open");
    real_open64 = (open_function)dlsym(RTLD_NEXT, "open64");
    real_openat = (openat_function)dlsym(RTLD_NEXT, "openat");
    real_openat64 = (openat_function)dlsym(RTLD_NEXT, "openat64");
    real_prctl = (prctl_function)dlsym(RTLD_NEXT, "prctl");
    loaded_pid = getpid();
    if (real_open == NULL) {
        return;
    }
    const int saved_errno = errno;
    char record_path[1024];
    read_settings(record_path, sizeof record_path);
    if (record_path[0] != '\0') {
        /* Close-on-exec: every program opens its own, and none leaks to what it starts. */
        record_fd = real_open(record_path, O_WRONLY | O_APPEND | O_CLOEXEC);
        /* A program started with standard output closed must find it closed, not our record. */
        if (record_fd >= 0 && record_fd <= STDERR_FILENO) {
            const int moved = fcntl(record_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            close(record_fd);
            record_fd = moved;
        }
    }
    write_record("loaded", frame_bytes, "-");
    errno = saved_errno;
}
