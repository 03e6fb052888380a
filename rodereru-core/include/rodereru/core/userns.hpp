#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace rodereru::core {

// True only when this process runs in the host's initial user namespace, as shown by its own
// uid map read through verified procfs descriptors. Every obstacle gives false.
[[nodiscard]] bool in_initial_user_namespace();

// Root of the host: real uid 0 and in the initial user namespace. The namespace check runs anew at
// every call (and only for uid 0).
[[nodiscard]] bool is_host_root();

// Reads "{proc}/self/uid_map" through a chain of descriptors each verified to be procfs's own:
// /proc on procfs, "self" its own link naming this process, the process directory and uid_map the
// inodes that procfs lists.
[[nodiscard]] std::expected<std::string, std::string> read_verified_uid_map(std::string_view proc = "/proc");

// Whether a uid map is exactly the identity map of the whole uid range.
[[nodiscard]] bool uid_map_is_identity(std::string_view text);

} // namespace rodereru::core
