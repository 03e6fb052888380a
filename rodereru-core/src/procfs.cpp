#include "rodereru/core/procfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "rodereru/core/text.hpp"

namespace rodereru::core {

namespace {

// The procfs file-system type as fstatfs reports it.
constexpr decltype(statfs::f_type) kProcSuperMagic = 0x9fa0;

// Room for a few hundred entries of /proc per getdents64 call.
constexpr std::size_t kListingBufferSize = 16384;

// procfs lists process n at directory position n + 258, after its fixed entries, "self" and
// "thread-self" (n + 257 on kernels before 3.17, which had no "thread-self"). A read from
// n + 257 therefore shows the entry of n first or second on either layout; any other layout
// only makes the positioned read miss, and the full listing decides.
constexpr off_t kProcessPositionBefore = 257;

[[nodiscard]] std::string last_os_error()
{
    return os_error_text(errno);
}

// One getdents64 read of the listing from the directory's current position, again after an
// interruption: the bytes read, 0 at its end, -1 with errno set. The system call itself, since the
// C library's wrapper only exists from glibc 2.30 on.
[[nodiscard]] ssize_t read_listing(int dirfd, std::span<char> buffer) noexcept
{
    for (;;) {
        const auto got = static_cast<ssize_t>(::syscall(SYS_getdents64, dirfd, buffer.data(), buffer.size()));
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

// What one getdents64 read shows of the wanted name.
struct ListingChunk {
    std::optional<ino_t> inode; // the entry's inode, when the read holds the name
    bool malformed = false;     // a record that does not fit the read ends the search
};

[[nodiscard]] ListingChunk search_chunk(std::span<const char> records, std::string_view name)
{
    for (std::size_t at = 0; at < records.size();) {
        dirent64 header {};
        if (records.size() - at < offsetof(dirent64, d_name)) {
            return {.inode = std::nullopt, .malformed = true};
        }
        std::memcpy(&header, records.data() + at, offsetof(dirent64, d_name));
        if (header.d_reclen <= offsetof(dirent64, d_name) || header.d_reclen > records.size() - at) {
            return {.inode = std::nullopt, .malformed = true};
        }
        const char* entry_name = records.data() + at + offsetof(dirent64, d_name);
        const std::size_t length = ::strnlen(entry_name, header.d_reclen - offsetof(dirent64, d_name));
        if (length == name.size() && std::memcmp(entry_name, name.data(), length) == 0) {
            return {.inode = header.d_ino, .malformed = false};
        }
        at += header.d_reclen;
    }
    return {};
}

// The whole listing from its start, until the name turns up. Kept out of listed_inode, so that
// only a listing that needs it sets up the large buffer: the stack clash protection touches every
// page of a frame this size as it sets it up.
[[gnu::noinline]] std::expected<std::optional<ino_t>, std::string> listed_inode_from_start(
    int dirfd, std::string_view name)
{
    // The listing is read with getdents64 into a buffer on the stack rather than through a
    // directory stream, which would add a duplicate descriptor, an fstat, two fcntl calls and a
    // heap buffer to every listing. Every listing starts from the beginning, whatever an earlier
    // one left in the offset.
    if (::lseek(dirfd, 0, SEEK_SET) < 0) {
        return std::unexpected(last_os_error());
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): the kernel fills what is read
    alignas(dirent64) std::array<char, kListingBufferSize> buffer;
    for (;;) {
        const ssize_t got = read_listing(dirfd, buffer);
        if (got < 0 && errno == ENOTDIR) {
            return std::unexpected(last_os_error()); // not a directory: there is no listing
        }
        // The end of the listing and a read error both mean not listed.
        if (got <= 0) {
            return std::optional<ino_t>();
        }
        const ListingChunk chunk = search_chunk(std::span(buffer.data(), static_cast<std::size_t>(got)), name);
        if (chunk.inode || chunk.malformed) {
            return chunk.inode; // a malformed record ends the listing
        }
    }
}

} // namespace

std::expected<UniqueFd, std::string> open_beneath(int dirfd, std::string_view name, int flags)
{
    if (has_nul(name)) {
        return std::unexpected(std::string("name contains NUL"));
    }
    const std::string c_name(name);
    const int fd = ::openat(dirfd, c_name.c_str(), flags | O_CLOEXEC, 0);
    if (fd < 0) {
        return std::unexpected(last_os_error());
    }
    return UniqueFd(fd);
}

std::expected<bool, int> is_procfs(int fd) noexcept
{
    struct statfs st {};
    if (::fstatfs(fd, &st) != 0) {
        return std::unexpected(errno);
    }
    return st.f_type == kProcSuperMagic;
}

std::expected<std::optional<ino_t>, std::string> listed_inode_at(int dirfd, std::string_view name, ListingWindow window)
{
    if (::lseek(dirfd, window.position, SEEK_SET) < 0) {
        return std::unexpected(last_os_error());
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): the kernel fills what is read
    alignas(dirent64) std::array<char, kLargestListingWindow> buffer;
    const ssize_t got =
        read_listing(dirfd, std::span(buffer.data(), std::clamp(window.size, std::size_t {1}, kLargestListingWindow)));
    if (got < 0) {
        return std::unexpected(last_os_error());
    }
    const ListingChunk chunk = search_chunk(std::span(buffer.data(), static_cast<std::size_t>(got)), name);
    return chunk.inode;
}

std::expected<std::optional<ino_t>, std::string> listed_inode(
    int dirfd, std::string_view name, std::span<const ListingWindow> windows)
{
    for (const ListingWindow& window : windows) {
        // Only an entry that a window shows counts; a miss or an error there proves nothing.
        if (const auto found = listed_inode_at(dirfd, name, window); found && found->has_value()) {
            return found;
        }
    }
    return listed_inode_from_start(dirfd, name);
}

std::optional<off_t> process_listing_position(std::string_view pid)
{
    off_t value = 0;
    const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
    if (error != std::errc() || end != pid.data() + pid.size() || pid.starts_with('0') || value <= 0
        || value > std::numeric_limits<off_t>::max() - kProcessPositionBefore) {
        return std::nullopt;
    }
    return value + kProcessPositionBefore;
}

} // namespace rodereru::core
