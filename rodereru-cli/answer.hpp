#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rodereru::cli {

inline constexpr std::string_view kOnlyJson = "Only JSON mode supported for now";
inline constexpr std::string_view kSpecifyId = "Please, specify user id via --id option";
inline constexpr std::string_view kPermissionDenied = "permission denied";

// Whole seconds since the epoch by the real-time clock; 0 before the epoch.
[[nodiscard]] std::uint64_t current_timestamp();
[[nodiscard]] std::uint64_t timestamp_from_clock(std::int64_t seconds) noexcept;

// The answer documents, compact JSON without a trailing newline:
// {"result":"success","timestamp":T,"notifyUser":B,"notificationsAllowed":B}
[[nodiscard]] std::string query_document(std::uint64_t timestamp, bool notify_user, bool notifications_allowed);
// {"result":"success","timestamp":T}
[[nodiscard]] std::string update_document(std::uint64_t timestamp);
// {"result":"error: FAILURE","timestamp":T}
[[nodiscard]] std::string error_document(std::string_view failure, std::uint64_t timestamp);

// 0 for an answer that begins with "{", 255 otherwise.
[[nodiscard]] int exit_status_for(std::string_view answer) noexcept;

} // namespace rodereru::cli
