#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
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
[[nodiscard]] std::expected<std::optional<ino_t>, std::string> listed_inode(int dirfd, std::string_view name);

// Reads "{proc}/self/uid_map" through the verified descriptor chain.
[[nodiscard]] std::expected<std::string, std::string> read_verified_uid_map(std::string_view proc = "/proc");

// Whether a uid map is exactly the identity map of the whole uid range.
[[nodiscard]] bool uid_map_is_identity(std::string_view text);

} // namespace rodereru::core
