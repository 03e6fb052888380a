#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace rodereru::cli {

inline constexpr std::string_view kHostEntryProgram = "/sbin/vozadev_ozavu_vova";
inline constexpr std::string_view kUserEntryProgram = "/usr/bin/zorudiz_iroda";

// Runs the command's words as the user inside the user's cage and waits for it.
[[nodiscard]] std::expected<void, std::string> run_in_cage(
    std::string_view user_name, std::span<const std::string> words);

} // namespace rodereru::cli
