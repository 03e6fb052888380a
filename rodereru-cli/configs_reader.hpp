#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "rodereru/core/process.hpp"

namespace rodereru::cli {

inline constexpr std::string_view kConfigsReader = "/usr/share/rod-ereru/rod_ereru_configs_reader";

// Asks the service's configs reader whether notifications are allowed.
[[nodiscard]] std::expected<bool, std::string> query_configs_reader();

// The failure text for a run that did not exit with status 0: both outputs decoded as UTF-8
// (invalid sequences replaced) and otherwise unchanged.
[[nodiscard]] std::string configs_reader_failure_text(const core::Finished& run);

// Reads the standard output of a successful run: one JSON value once White_Space is trimmed;
// the boolean member notification_allowed of an object, false for every other value.
[[nodiscard]] std::expected<bool, std::string> parse_configs_reader_output(std::string_view out);

} // namespace rodereru::cli
