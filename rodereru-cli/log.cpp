#include "log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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
    LogSink sink;
    bool installed = false;
};

Facility& facility()
{
    static Facility instance;
    return instance;
}

// A final symbolic link is not followed (it could aim root's writes anywhere), and a FIFO or
// device neither blocks the open nor becomes our terminal. Read access as well where granted, so
// that the file's last byte can be looked at.
constexpr int kOpenFlags = O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
constexpr mode_t kCreatedMode = 0640;

core::UniqueFd open_existing_log(const char* path)
{
    const int fd = ::open(path, O_RDWR | kOpenFlags);
    if (fd < 0 && errno == EACCES) {
        return core::UniqueFd(::open(path, O_WRONLY | kOpenFlags));
    }
    return core::UniqueFd(fd);
}

// Whether the file's last line lacks its line feed now. A failed look counts as whole.
//
// Every run writes each record with one call, but another run's write in flight can show a size
// that ends inside its record for a moment: file systems make a write that crosses a page visible
// page by page. So a last byte other than a line feed is looked at again after a pause long
// enough for such a write to finish, and the line counts as cut only where the file stayed as it
// was. Where the file keeps growing, its newest end decides. A file that ends in a line feed costs
// one fstat and one read of a byte.
bool ends_in_a_cut_line(int fd)
{
    constexpr int kLooks = 3;
    constexpr timespec kPause {.tv_sec = 0, .tv_nsec = 10'000'000};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return false;
    }
    off_t size = info.st_size;
    for (int look = 0; look < kLooks; ++look) {
        char last = '\n';
        if (size <= 0 || ::pread(fd, &last, 1, size - 1) != 1 || last == '\n') {
            return false;
        }
        ::nanosleep(&kPause, nullptr);
        if (::fstat(fd, &info) != 0) {
            return false;
        }
        if (info.st_size == size) {
            return true;
        }
        size = info.st_size;
    }
    return true;
}

} // namespace

// An existing file is opened with one call, as most runs find it. A missing one is made with
// O_EXCL, which follows no link and fails where anything appeared at the path meanwhile (then
// that is opened as it is), and given its mode and owner on the descriptor: the umask and the
// directory's group play no part. A hosting user never makes it: it would not be root's.
// The descriptor is kept above standard error: where 0, 1 or 2 was closed at start and could not
// be parked on /dev/null, the log would otherwise take its place and receive what is meant for it.
LogSink open_log(const char* path, bool caller_is_root)
{
    core::UniqueFd fd = open_existing_log(path);
    bool created = false;
    if (!fd && errno == ENOENT && caller_is_root) {
        fd = core::UniqueFd(::open(path, O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0600));
        created = static_cast<bool>(fd);
        if (!fd && errno == EEXIST) {
            fd = open_existing_log(path);
        }
    }
    auto moved = core::above_standard(std::move(fd));
    if (!moved || !*moved) {
        return {};
    }
    fd = std::move(*moved);
    if (created && (::fchown(fd.get(), 0, 0) != 0 || ::fchmod(fd.get(), kCreatedMode) != 0)) {
        return {};
    }
    // Anything but a regular file leaves the run without a log. Root's records go only to a file
    // of root's with no other name: a member of /var/log's group may put a file of their own at
    // the path, and where hard links are not protected, a second name of any file would do.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return {};
    }
    if (caller_is_root && (info.st_uid != 0 || info.st_nlink != 1)) {
        return {};
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return {};
    }
    return LogSink {.file = std::move(fd), .readable = (flags & O_ACCMODE) == O_RDWR, .cut = false};
}

// Whether the file's last line is cut is decided for each record, just before it goes out: other
// runs append to the file while this one holds it open (an opt-out holds it while its cage
// programs run), and may cut a record or end a cut one meanwhile. The line feed that ends a cut
// record goes out with the next record, in the same write, so that it lands right after the cut
// record unless another run writes between the look and the write. After a partial write the
// rest follows (a write interrupted by a signal); once a write fails, whatever reached the file
// decides whether its last line is cut, which a file that cannot be read keeps for the next record.
void append_record(LogSink& sink, std::string record) noexcept
{
    if (!sink.file) {
        return;
    }
    if (sink.readable) {
        sink.cut = ends_in_a_cut_line(sink.file.get());
    }
    char line_feed = '\n';
    const std::size_t lead = sink.cut ? 1 : 0;
    const std::size_t total = lead + record.size();
    std::size_t done = 0;
    while (done < total) {
        std::array<iovec, 2> parts {};
        int count = 0;
        if (done < lead) {
            parts[count++] = {.iov_base = &line_feed, .iov_len = 1};
        }
        const std::size_t into_record = done - std::min(done, lead);
        parts[count++] = {.iov_base = record.data() + into_record, .iov_len = record.size() - into_record};
        const ssize_t n = ::writev(sink.file.get(), parts.data(), count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (done > 0) {
        sink.cut = (done <= lead ? line_feed : record[done - lead - 1]) != '\n';
    }
}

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
    log.sink = open_log(std::string(kLogPath).c_str(), ::getuid() == 0 || ::geteuid() == 0);
    log.installed = true;
}

void log_event(Level level, std::string_view message, std::initializer_list<Field> fields)
{
    auto& log = facility();
    const std::lock_guard guard(log.lock);
    if (!log.installed || !log.filter.enabled(kLogTarget, level) || !log.sink.file) {
        return;
    }
    timespec now {};
    const std::string time = ::clock_gettime(CLOCK_REALTIME, &now) == 0 ? format_log_time(now.tv_sec, now.tv_nsec)
                                                                        : std::string("<unknown time>");
    // A record that cannot be written is lost: the log never changes the answer.
    append_record(log.sink, render_record(time, level, message, fields));
}

} // namespace rodereru::cli
