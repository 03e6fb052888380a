#include "rodereru/core/userns.hpp"

#include "rodereru/core/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>
#include <span>
#include <system_error>

namespace rodereru::core {

namespace {

// The procfs file-system type as fstatfs reports it.
constexpr decltype(statfs::f_type) kProcSuperMagic = 0x9fa0;

// "self" resolves to the process id in decimal; anything this long is not one.
constexpr std::size_t kSelfLinkBufferSize = 32;

// Room for a few hundred entries of /proc per getdents64 call.
constexpr std::size_t kListingBufferSize = 16384;

[[nodiscard]] std::string last_os_error()
{
    return os_error_text(errno);
}

[[nodiscard]] std::expected<ino_t, std::string> inode_of(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::unexpected(last_os_error());
    }
    return st.st_ino;
}

// Requires `fd` to be on procfs; `not_procfs` is the failure text otherwise.
[[nodiscard]] std::expected<void, std::string> require_procfs(int fd, const char* not_procfs)
{
    const auto on_procfs = is_procfs(fd);
    if (!on_procfs) {
        return std::unexpected(on_procfs.error());
    }
    if (!*on_procfs) {
        return std::unexpected(std::string(not_procfs));
    }
    return {};
}

// Requires the listing of `dirfd` to show `name` with the inode that `fd` has (windows as for
// listed_inode).
[[nodiscard]] std::expected<void, std::string> require_listed(
    int dirfd, std::string_view name, std::span<const ListingWindow> windows, int fd, const char* mismatch)
{
    const auto listed = listed_inode(dirfd, name, windows);
    if (!listed) {
        return std::unexpected(listed.error());
    }
    const auto actual = inode_of(fd);
    if (!actual) {
        return std::unexpected(actual.error());
    }
    const std::optional<ino_t>& listed_ino = *listed;
    if (!listed_ino.has_value() || *listed_ino != *actual) {
        return std::unexpected(std::string(mismatch));
    }
    return {};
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

// procfs lists process n at directory position n + 258, after its fixed entries, "self" and
// "thread-self" (n + 257 on kernels before 3.17, which had no "thread-self"). A read from
// n + 257 therefore shows the entry of n first or second on either layout; any other layout
// only makes the positioned read miss, and the full listing decides.
constexpr off_t kProcessPositionBefore = 257;
// Each entry that a read of /proc shows makes procfs set up that process's directory: the read
// from there takes 64 bytes, room for the two entries of process ids (24 or 32 bytes each).
constexpr std::size_t kProcessWindow = 64;

// procfs lists a process directory's entries in the order of a table built into the kernel, the
// entry of index i at position i + 2. Where "uid_map" stands in that table depends on the kernel's
// version and options: position 47 on the 6.18 kernel measured here, and by a count of the tables
// about 45 to 48 on those of the supported systems (entries before it come and go with versions
// and options: smaps_rollup, timens_offsets, cpu_resctrl_groups, fail-nth). Listing the whole
// directory makes procfs set up an inode for each of its entries, which in a new process costs more
// than everything else of the check. So the first read takes 128 bytes from position 45, the
// three to five entries there; the second 384 bytes from position 40, the eleven or so of
// positions 40 to about 50, which costs little more than on its own since procfs keeps what the
// first read set up; and where uid_map is in neither, the whole listing decides as before.
constexpr std::array<ListingWindow, 2> kUidMapWindows {{{45, 128}, {40, 384}}};

// The whole listing from its start, until the name turns up. Kept out of listed_inode, so that
// only a listing that needs it sets up the large buffer: the stack clash protection touches every
// page of a frame this size as it sets it up.
[[gnu::noinline]] std::expected<std::optional<ino_t>, std::string> listed_inode_from_start(
    int dirfd, std::string_view name)
{
    // The listing is read with getdents64 into a buffer on the stack rather than through a
    // directory stream: the stream would add a duplicate descriptor, an fstat, two fcntl calls
    // and a 32 KiB heap buffer to every listing, and a request makes six of them.
    // Every listing starts from the beginning, whatever an earlier one left in the offset.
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

std::expected<bool, std::string> is_procfs(int fd)
{
    struct statfs st {};
    if (::fstatfs(fd, &st) != 0) {
        return std::unexpected(last_os_error());
    }
    return st.f_type == kProcSuperMagic;
}

std::expected<std::optional<ino_t>, std::string> listed_inode_at(
    int dirfd, std::string_view name, off_t position, std::size_t window)
{
    if (::lseek(dirfd, position, SEEK_SET) < 0) {
        return std::unexpected(last_os_error());
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): the kernel fills what is read
    alignas(dirent64) std::array<char, kLargestListingWindow> buffer;
    const ssize_t got =
        read_listing(dirfd, std::span(buffer.data(), std::clamp(window, std::size_t {1}, kLargestListingWindow)));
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
        if (const auto found = listed_inode_at(dirfd, name, window.position, window.size);
            found && found->has_value()) {
            return found;
        }
    }
    return listed_inode_from_start(dirfd, name);
}

std::expected<std::optional<ino_t>, std::string> listed_inode(
    int dirfd, std::string_view name, std::optional<off_t> position, std::size_t window)
{
    if (!position) {
        return listed_inode_from_start(dirfd, name);
    }
    const std::array<ListingWindow, 1> windows {{{*position, window}}};
    return listed_inode(dirfd, name, windows);
}

std::expected<std::string, std::string> read_verified_uid_map(std::string_view proc)
{
    const auto proc_dir = open_beneath(AT_FDCWD, proc, O_RDONLY | O_DIRECTORY);
    if (!proc_dir) {
        return std::unexpected(proc_dir.error());
    }
    if (auto ok = require_procfs(proc_dir->get(), "/proc is not on procfs"); !ok) {
        return std::unexpected(ok.error());
    }

    std::array<char, kSelfLinkBufferSize> link {};
    const ssize_t link_length = ::readlinkat(proc_dir->get(), "self", link.data(), link.size());
    if (link_length < 0) {
        return std::unexpected(last_os_error());
    }
    if (static_cast<std::size_t>(link_length) >= link.size()) {
        return std::unexpected(std::string("link target too long"));
    }
    const std::string_view pid(link.data(), static_cast<std::size_t>(link_length));
    if (!is_valid_utf8(pid)) {
        return std::unexpected(std::string("link target is not UTF-8"));
    }

    const auto pid_dir = open_beneath(proc_dir->get(), pid, O_RDONLY | O_DIRECTORY);
    if (!pid_dir) {
        return std::unexpected(pid_dir.error());
    }
    if (auto ok = require_procfs(pid_dir->get(), "/proc/self is not on procfs"); !ok) {
        return std::unexpected(ok.error());
    }
    const std::optional<off_t> pid_position = process_listing_position(pid);
    const std::array<ListingWindow, 1> pid_window {{{pid_position.value_or(0), kProcessWindow}}};
    if (auto ok = require_listed(proc_dir->get(), pid,
            pid_position ? std::span(pid_window) : std::span<const ListingWindow>(), pid_dir->get(),
            "/proc/self is not the directory procfs lists");
        !ok) {
        return std::unexpected(ok.error());
    }

    const auto map = open_beneath(pid_dir->get(), "uid_map", O_RDONLY);
    if (!map) {
        return std::unexpected(map.error());
    }
    if (auto ok = require_procfs(map->get(), "/proc/self/uid_map is not on procfs"); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = require_listed(
            pid_dir->get(), "uid_map", kUidMapWindows, map->get(), "/proc/self/uid_map is not the inode procfs lists");
        !ok) {
        return std::unexpected(ok.error());
    }

    auto content = read_all(map->get());
    if (!content) {
        return std::unexpected(os_error_text(content.error()));
    }
    if (!is_valid_utf8(*content)) {
        return std::unexpected(std::string("/proc/self/uid_map is not valid UTF-8"));
    }
    return std::move(*content);
}

bool uid_map_is_identity(std::string_view text)
{
    if (!is_valid_utf8(text)) {
        return false;
    }
    std::optional<std::string_view> mapping;
    for (const std::string_view line : split_lines(text)) {
        if (trim_white_space(line).empty()) {
            continue;
        }
        if (mapping) {
            return false; // a second mapping line
        }
        mapping = line;
    }
    if (!mapping) {
        return false;
    }
    const auto fields = split_white_space(*mapping);
    return fields.size() == 3 && fields[0] == "0" && fields[1] == "0" && fields[2] == "4294967295";
}

bool in_initial_user_namespace()
{
    // Fails closed: any obstacle on the way to the uid map means "not the initial namespace".
    const auto map = read_verified_uid_map("/proc");
    return map && uid_map_is_identity(*map);
}

bool is_host_root()
{
    return ::getuid() == 0 && in_initial_user_namespace();
}

} // namespace rodereru::core
