#include "rodereru/core/userns.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <span>

#include "rodereru/core/procfs.hpp"
#include "rodereru/core/text.hpp"

namespace rodereru::core {

namespace {

// "self" names a process id in decimal; anything this long is not one.
constexpr std::size_t kSelfLinkBufferSize = 32;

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
        return std::unexpected(os_error_text(on_procfs.error()));
    }
    if (!*on_procfs) {
        return std::unexpected(std::string(not_procfs));
    }
    return {};
}

// Requires `name` in the directory `dirfd` to be a symbolic link of the directory's own file system,
// not one mounted over it from elsewhere.
[[nodiscard]] std::expected<void, std::string> require_own_link(int dirfd, const char* name, const char* not_own)
{
    struct stat directory {};
    struct stat link {};
    if (::fstat(dirfd, &directory) != 0 || ::fstatat(dirfd, name, &link, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(last_os_error());
    }
    if (!S_ISLNK(link.st_mode) || link.st_dev != directory.st_dev) {
        return std::unexpected(std::string(not_own));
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

// Each entry that a read of /proc shows makes procfs set up that process's directory: the read
// from there takes 64 bytes, room for the two entries of process ids (24 or 32 bytes each).
constexpr std::size_t kProcessWindow = 64;

// procfs lists a process directory's entries in the order of a table built into the kernel, the
// entry of index i at position i + 2; where "uid_map" stands in it depends on the kernel's version
// and options (bench/README.md has the positions). Listing the whole directory makes procfs set up
// an inode for each of its entries, which in a new process costs more than everything else of the
// check. So a narrow window where uid_map usually stands is read first, then a wider one around
// it, which costs little more since procfs keeps what the first read set up; where uid_map is in
// neither, the whole listing decides.
constexpr std::array<ListingWindow, 2> kUidMapWindows {{{45, 128}, {40, 384}}};

} // namespace

std::expected<std::string, std::string> read_verified_uid_map(std::string_view proc)
{
    const auto proc_dir = open_beneath(AT_FDCWD, proc, O_RDONLY | O_DIRECTORY);
    if (!proc_dir) {
        return std::unexpected(proc_dir.error());
    }
    if (auto ok = require_procfs(proc_dir->get(), "/proc is not on procfs"); !ok) {
        return std::unexpected(ok.error());
    }

    // "self" must be procfs's own link, not one mounted over it: whoever may mount in our mount
    // namespace (root of a user namespace, for one) could otherwise point it at another process,
    // whose map we would then read as ours. procfs's links lie on the device of the opened /proc.
    // Its own "self" names the reader, by the number that this procfs's pid namespace gives it:
    // under a /proc of an ancestor pid namespace (the host's /proc kept in a new pid namespace)
    // that is not getpid(), and a procfs whose namespace cannot see us makes the read fail. So its
    // text is not compared with getpid(): the directory it names must be one that procfs lists.
    if (auto ok = require_own_link(proc_dir->get(), "self", "/proc/self is not procfs's own link"); !ok) {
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
