#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "rodereru/core/process.hpp"

namespace rodereru::cli {

// The user's reseller ("root" when the helper gives nothing usable), or a start failure text.
[[nodiscard]] std::expected<std::string, std::string> lookup_reseller(std::uint32_t uid);
// The administrator account names (["root"] when the helper gives nothing usable), or a start failure text.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> list_admins();

// What a finished helper run answers to each lookup: the default unless the helper exited with
// status 0 and printed one document of the expected shape.
[[nodiscard]] std::string reseller_from_run(const core::Finished& run);
[[nodiscard]] std::vector<std::string> admins_from_run(const core::Finished& run);

} // namespace rodereru::cli
