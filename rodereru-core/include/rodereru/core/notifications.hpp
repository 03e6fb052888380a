#pragma once

#include <string>
#include <string_view>

namespace rodereru::core {

// The marker directory in the home, and the marker file in it.
inline constexpr std::string_view kMarkerDirName = ".rodereru";
inline constexpr std::string_view kMarkerFileName = "rodereru_notifications_off";

// "{home}/.rodereru", joined without normalisation.
[[nodiscard]] std::string marker_dir(std::string_view home);
// "{home}/.rodereru/rodereru_notifications_off".
[[nodiscard]] std::string marker_path(std::string_view home);

// Whether the user has opted out of notifications: the marker directory is a real directory and
// the marker inside it a regular file. Every obstacle reads as not opted out.
[[nodiscard]] bool is_opted_out(std::string_view home);

} // namespace rodereru::core
