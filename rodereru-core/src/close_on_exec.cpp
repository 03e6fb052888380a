#include "rodereru/core/close_on_exec.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>
#include <string_view>

#include "rodereru/core/procfs.hpp"

namespace rodereru::core {

namespace {

constexpr int kLowest = STDERR_FILENO + 1;
// The flag came with Linux 5.11, after the headers the command is built against.
constexpr unsigned kCloseRangeCloexec = 1U << 2U;
#ifndef SYS_close_range
constexpr long kCloseRangeNumber = 436; // x86_64
#else
constexpr long kCloseRangeNumber = SYS_close_range;
#endif

// 0, or the error of F_SETFD. A number that is no open descriptor is left alone.
[[nodiscard]] int mark_one(int fd) noexcept
{
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) {
        return 0;
    }
    return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0 ? 0 : errno;
}

[[nodiscard]] int by_close_range() noexcept
{
    if (::syscall(kCloseRangeNumber, kLowest, ~0U, kCloseRangeCloexec) != 0) {
        return errno;
    }
    return 0;
}

// The listing is trusted only on procfs: a directory put in its place would hide descriptors.
[[nodiscard]] int by_proc_listing() noexcept
{
    const int listing = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return errno;
    }
    if (const auto on_procfs = is_procfs(listing); !on_procfs || !*on_procfs) {
        ::close(listing);
        return on_procfs ? ENOTSUP : on_procfs.error();
    }
    // closedir() closes the listing descriptor too.
    struct CloseDir {
        void operator()(DIR* directory) const noexcept { ::closedir(directory); }
    };
    const std::unique_ptr<DIR, CloseDir> directory(::fdopendir(listing));
    if (!directory) {
        const int errnum = errno;
        ::close(listing);
        return errnum;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(directory.get())) {
        const std::string_view name = entry->d_name;
        int fd = -1;
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc {} || fd < kLowest
            || fd == listing) {
            continue;
        }
        if (const int errnum = mark_one(fd); errnum != 0) {
            return errnum;
        }
    }
    return errno;
}

// Every number up to the hard limit: a descriptor may lie above the soft limit, where a parent
// opened it before lowering that limit for us. One fcntl per number: poll would tell the open
// ones for a whole batch at once, but it reports a descriptor opened with O_PATH as it reports a
// number that is none (POLLNVAL), and fcntl sees those too.
[[nodiscard]] int up_to_limit() noexcept
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return errno;
    }
    // Linux keeps the hard limit at or below fs.nr_open (a million by default), never unlimited.
    const int end = static_cast<int>(std::min<rlim_t>(limit.rlim_max, INT_MAX));
    for (int fd = kLowest; fd < end; ++fd) {
        if (const int errnum = mark_one(fd); errnum != 0) {
            return errnum;
        }
    }
    return 0;
}

} // namespace

int mark_inherited_close_on_exec(CloseOnExecWay way) noexcept
{
    switch (way) {
    case CloseOnExecWay::close_range: return by_close_range();
    case CloseOnExecWay::proc_listing: return by_proc_listing();
    case CloseOnExecWay::up_to_limit: return up_to_limit();
    }
    return EINVAL;
}

void mark_inherited_close_on_exec() noexcept
{
    for (const CloseOnExecWay way : {CloseOnExecWay::close_range, CloseOnExecWay::proc_listing}) {
        if (mark_inherited_close_on_exec(way) == 0) {
            return;
        }
    }
    (void)mark_inherited_close_on_exec(CloseOnExecWay::up_to_limit);
}

} // namespace rodereru::core
