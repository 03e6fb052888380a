#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rodereru/core/process.hpp"

namespace rodereru::plugins {

// The control-panel helper, always run by this absolute path.
inline constexpr std::string_view kHelperPath = "/usr/share/rod-ereru3/scripts/rodereru-zidav-helper";

// Requests (the arguments after the program name).
[[nodiscard]] std::vector<std::string> user_info_request(std::uint32_t uid);
[[nodiscard]] std::vector<std::string> admins_request();
[[nodiscard]] std::vector<std::string> panel_feature_request();

struct UserInfo {
    std::string reseller;
};

struct LookupResult {
    std::vector<UserInfo> users;
};

// Answer readers. Each accepts exactly one JSON document of the expected shape, surrounded only
// by space, tab, carriage return and line feed; anything else gives a parse failure text.
[[nodiscard]] std::expected<LookupResult, std::string> parse_lookup_result(std::string_view answer);
[[nodiscard]] std::expected<std::vector<std::string>, std::string> parse_admins(std::string_view answer);
// The feature answer is "true" once Unicode White_Space is trimmed from both ends.
[[nodiscard]] bool feature_answer_is_yes(std::string_view answer);

inline constexpr std::chrono::seconds kHelperTimeLimit {30};

// Runs the helper with the arguments under a 30-second limit and gives its standard output,
// or a one-line failure text.
[[nodiscard]] std::expected<std::string, std::string> run_zidav_helper(std::span<const std::string> args);

// Turns the outcome of one helper run into its standard output or the failure text.
[[nodiscard]] std::expected<std::string, std::string> judge_helper_run(
    std::string_view path, const std::expected<core::Finished, core::RunError>& run);

} // namespace rodereru::plugins
