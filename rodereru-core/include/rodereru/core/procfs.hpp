#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rodereru/core/fd.hpp"

namespace rodereru::core {

// Opens `name` relative to `dirfd` (AT_FDCWD for a path of its own), close-on-exec. A name holding
// NUL is refused rather than cut short.
[[nodiscard]] std::expected<UniqueFd, std::string> open_beneath(int dirfd, std::string_view name, int flags);

// Whether the open descriptor lies on procfs, or the error number of fstatfs. Allocates nothing,
// so that code which must not throw can ask.
[[nodiscard]] std::expected<bool, int> is_procfs(int fd) noexcept;

// The largest positioned read of a listing.
inline constexpr std::size_t kLargestListingWindow = 1024;

// One read of a listing: `size` bytes (at most kLargestListingWindow) from `position`, a
// directory offset as lseek takes it.
struct ListingWindow {
    off_t position = 0;
    std::size_t size = 0;
};

// The inode that the listing of `dirfd` shows for exactly `name`, or nothing when it is not
// listed. The windows are read in turn first (see listed_inode_at); where none shows the name,
// the listing is read from its start, so the answer never depends on where the entry sits. With
// no window, only the whole listing is read.
[[nodiscard]] std::expected<std::optional<ino_t>, std::string> listed_inode(
    int dirfd, std::string_view name, std::span<const ListingWindow> windows);

// One read of the listing of `dirfd` through `window`: the inode it shows for `name`, or nothing
// when that read does not show it. A window too small for the entry at the position makes the
// read fail: an error, which listed_inode takes for a miss.
[[nodiscard]] std::expected<std::optional<ino_t>, std::string> listed_inode_at(
    int dirfd, std::string_view name, ListingWindow window);

// The directory position from which one read of the listing of /proc shows the process `pid`
// (a decimal process id without leading zeros), or nothing for any other name.
[[nodiscard]] std::optional<off_t> process_listing_position(std::string_view pid);

} // namespace rodereru::core
