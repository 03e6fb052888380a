#pragma once

#include <dirent.h>

#include <sys/types.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rodereru/core/fd.hpp"

namespace rodereru::core {

// True only when this process runs in the host's initial user namespace, as shown by its own
// uid map read through verified procfs descriptors. Every obstacle gives false.
[[nodiscard]] bool in_initial_user_namespace();

// Root of the host: real uid 0 and in the initial user namespace. The namespace check runs anew at
// every call (and only for uid 0).
[[nodiscard]] bool is_host_root();

// The steps of that check, exposed for tests and reuse.
[[nodiscard]] std::expected<UniqueFd, std::string> open_beneath(int dirfd, std::string_view name, int flags);
[[nodiscard]] std::expected<bool, std::string> is_procfs(int fd);

// Bytes of one positioned read of a listing: room for one entry of any name, and for several
// short ones. A window may be larger, up to kLargestListingWindow.
inline constexpr std::size_t kListingWindow = sizeof(dirent64);
inline constexpr std::size_t kLargestListingWindow = 1024;

// One read of a listing: `size` bytes from `position`, a directory offset as lseek takes it.
struct ListingWindow {
    off_t position = 0;
    std::size_t size = kListingWindow;
};

// The inode that the listing of `dirfd` shows for exactly `name`, or nothing when it is not
// listed. The windows are read in turn first (see listed_inode_at); where none shows the name,
// the listing is read from its start, so the answer never depends on where the entry sits.
[[nodiscard]] std::expected<std::optional<ino_t>, std::string> listed_inode(
    int dirfd, std::string_view name, std::span<const ListingWindow> windows);
// The same with at most one window: `window` bytes from `position`, when there is one.
[[nodiscard]] std::expected<std::optional<ino_t>, std::string> listed_inode(int dirfd, std::string_view name,
    std::optional<off_t> position = std::nullopt, std::size_t window = kListingWindow);
// One read of `window` bytes (at most kLargestListingWindow) of the listing of `dirfd` from
// `position`: the inode it shows for `name`, or nothing when that read does not show it. A window
// too small for the entry at the position makes the read fail: an error, which listed_inode
// takes for a miss.
[[nodiscard]] std::expected<std::optional<ino_t>, std::string> listed_inode_at(
    int dirfd, std::string_view name, off_t position, std::size_t window = kListingWindow);
// The directory position from which one read of the listing of /proc shows the process `pid`
// (a decimal process id without leading zeros), or nothing for any other name.
[[nodiscard]] std::optional<off_t> process_listing_position(std::string_view pid);

// Reads "{proc}/self/uid_map" through the verified descriptor chain.
[[nodiscard]] std::expected<std::string, std::string> read_verified_uid_map(std::string_view proc = "/proc");

// Whether a uid map is exactly the identity map of the whole uid range.
[[nodiscard]] bool uid_map_is_identity(std::string_view text);

} // namespace rodereru::core
