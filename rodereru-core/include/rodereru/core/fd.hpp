#pragma once

#include <unistd.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace rodereru::core {

// Sole owner of one file descriptor; closes it when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept
        : fd_(fd)
    {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept
        : fd_(other.release())
    {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives up ownership without closing.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

    void reset(int fd = -1) noexcept
    {
        const int old = std::exchange(fd_, fd);
        if (old >= 0) {
            ::close(old);
        }
    }

private:
    int fd_ = -1;
};

// Keeps a descriptor off 0, 1 and 2. One that landed there (the caller started us with a standard
// descriptor closed) is moved above standard error, close-on-exec, so that nothing meant for a
// standard stream reaches it and no redirection of a child overwrites another. The descriptor, or
// the error number of the move.
[[nodiscard]] std::expected<UniqueFd, int> above_standard(UniqueFd fd) noexcept;

// Writes all of `data`, going on after a partial write or an interrupted one, and waiting for a
// non-blocking descriptor to take more where it is full. 0, or the error number of the write that
// failed.
[[nodiscard]] int write_all(int fd, std::string_view data) noexcept;

// Reads to the end of file, going on after an interrupted read: the content, or the error
// number of the read that failed.
[[nodiscard]] std::expected<std::string, int> read_all(int fd);

} // namespace rodereru::core
