#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace rodereru::cli {

// notify true: remove the opt-out marker if present; false: create it. Runs the file commands as
// the user inside the user's cage.
[[nodiscard]] std::expected<void, std::string> update_opt_out_marker(std::uint32_t uid, bool notify);

} // namespace rodereru::cli
