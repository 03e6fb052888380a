#include "rodereru/core/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace rodereru::core {

std::expected<UniqueFd, int> above_standard(UniqueFd fd) noexcept
{
    if (!fd || fd.get() > STDERR_FILENO) {
        return fd;
    }
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
        return std::unexpected(errno);
    }
    return UniqueFd(moved);
}

int write_all(int fd, std::string_view data) noexcept
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n >= 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) { // EWOULDBLOCK is the same number on Linux
            return errno;
        }
        // The descriptor was handed over non-blocking and is full for now: wait until the reader
        // makes room, then go on. A reader that has gone shows at the next write.
        pollfd writable {.fd = fd, .events = POLLOUT, .revents = 0};
        if (::poll(&writable, 1, -1) < 0 && errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

std::expected<std::string, int> read_all(int fd)
{
    std::string content;
    std::array<char, 4096> chunk {};
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errno);
        }
        if (got == 0) {
            return content;
        }
        content.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

} // namespace rodereru::core
