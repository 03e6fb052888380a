#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rodereru::cli {

inline constexpr std::string_view kOnlyJson = "Only JSON mode supported for now";
inline constexpr std::string_view kSpecifyId = "Please, specify user id via --id option";
inline constexpr std::string_view kPermissionDenied = "error: permission denied";

// Whole seconds since the epoch by the real-time clock; 0 before the epoch.
[[nodiscard]] std::uint64_t current_timestamp();
[[nodiscard]] std::uint64_t timestamp_from_clock(std::int64_t seconds) noexcept;

// Compact JSON documents, without a trailing newline.
[[nodiscard]] std::string write_response(std::string_view result, std::uint64_t timestamp,
    std::optional<bool> notify_user, std::optional<bool> notifications_allowed);
[[nodiscard]] std::string write_error(std::string_view result, std::uint64_t timestamp);

// 0 for an answer that begins with "{", 255 otherwise.
[[nodiscard]] int exit_status_for(std::string_view answer) noexcept;

} // namespace rodereru::cli
