#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace rodereru::cli {

inline constexpr std::string_view kServerNotifierConfig = "/etc/sysconfig/rodereru.config/ZeradIrerezer.cfg";
inline constexpr std::string_view kResellerConfigDir = "/etc/sysconfig/rodereru.config/resellers.d";

// Upper-cased key to trimmed value. Empty when the file gave no settings.
using NotifierConfig = std::unordered_map<std::string, std::string>;

[[nodiscard]] NotifierConfig parse_notifier_config(std::string_view content);
[[nodiscard]] NotifierConfig read_notifier_config(const std::string& path);
[[nodiscard]] bool config_flag(const NotifierConfig& config, std::string_view key);

// "{dir}/{reseller}_ZeradIrerezer.cfg"; nothing for a name that could leave the directory.
[[nodiscard]] std::optional<std::string> reseller_config_path(std::string_view reseller);

} // namespace rodereru::cli
