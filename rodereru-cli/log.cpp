#include "log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "internal_fault.hpp"
#include "rodereru/core/fd.hpp"
#include "rodereru/core/text.hpp"

namespace rodereru::cli {
namespace {

struct Facility {
    std::mutex lock;
    LogFilter filter;
    core::UniqueFd sink;
    bool installed = false;
};

Facility& facility()
{
    static Facility instance;
    return instance;
}

// Opens the log for appending, creating it when missing. Only a regular file is used: a final
// symbolic link is not followed (it could aim root's writes anywhere), a FIFO or device neither
// blocks the open nor becomes our terminal, and anything else leaves the run without a log.
// The descriptor is kept above standard error: where 0, 1 or 2 was closed at start and could not
// be parked on /dev/null, the log would otherwise take its place and receive what is meant for it.
core::UniqueFd open_log_file()
{
    auto opened = core::above_standard(core::UniqueFd(::open(std::string(kLogPath).c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666)));
    core::UniqueFd fd = opened ? std::move(*opened) : core::UniqueFd();
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return {};
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return {};
    }
    return fd;
}

} // namespace

void init_logging()
{
    auto& log = facility();
    const std::lock_guard guard(log.lock);
    if (log.installed) {
        stop_for_internal_fault(
            "failed to set global default subscriber: a global default trace dispatcher has already been set");
    }
    log.filter = default_log_filter();
    if (const char* filter_text = std::getenv(kLogFilterVariable);
        filter_text != nullptr && core::is_valid_utf8(filter_text)) {
        if (auto parsed = parse_log_filter(filter_text)) {
            log.filter = std::move(*parsed);
        }
    }
    log.sink = open_log_file();
    log.installed = true;
}

void log_event(Level level, std::string_view message, std::initializer_list<Field> fields)
{
    auto& log = facility();
    const std::lock_guard guard(log.lock);
    if (!log.installed || !log.filter.enabled(kLogTarget, level) || !log.sink) {
        return;
    }
    timespec now {};
    const std::string time = ::clock_gettime(CLOCK_REALTIME, &now) == 0 ? format_log_time(now.tv_sec, now.tv_nsec)
                                                                        : std::string("<unknown time>");
    // A record that cannot be written is lost: the log never changes the answer.
    (void)core::write_all(log.sink.get(), render_record(time, level, message, fields));
}

} // namespace rodereru::cli
